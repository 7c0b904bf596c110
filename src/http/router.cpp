/*
 * Maps request paths to handlers through a tree of path segments. handle() parses "[METHOD ]/path"
 * patterns, adding a child per decoded literal and one shared wildcard child per node. It files
 * each route in the last node's exact list, or in its subtree list when the pattern ends in "/".
 * serve() redirects unclean paths, then searches depth-first: literal child, then wildcard, then
 * subtree routes. On a miss it tries a trailing-slash redirect, then 405 with Allow, then 404.
 * options_for runs the same search without serving.
 */
#include "http/router.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "http/cookie.h"
#include "util/fs.h"
#include "util/url.h"

namespace zb::http {

struct Router::Route {
  std::string method;  // "" answers every method
  std::string pattern;
  std::vector<std::string> wildcard_names;  // in path order
  Handler handler;
  RouteOptions options;
};

struct Router::Node {
  // Keyed by decoded segment; the transparent comparator lets find take a string_view without
  // building a string.
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wildcard;
  std::vector<Route> exact;    // patterns that end at this node
  std::vector<Route> subtree;  // patterns "<this node>/" covering everything below
};

namespace {

struct Segment {
  std::string_view raw;
  std::string decoded;  // filled only when raw holds an escape
  std::string_view text() const { return decoded.empty() ? raw : std::string_view(decoded); }
};

// The path's segments after the leading "/": "/" -> [""], "/a/" -> ["a", ""].
bool split_segments(std::string_view path, bool decode, std::vector<Segment>& out) {
  out.clear();
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    size_t slash = path.find('/');
    Segment s{path.substr(0, slash), {}};
    if (decode && s.raw.find('%') != std::string_view::npos) {
      auto d = util::path_unescape(s.raw);
      if (!d) return false;
      s.decoded = std::move(*d);
      if (s.decoded.empty()) return false;  // cannot happen: an escape decodes to one byte
    }
    out.push_back(std::move(s));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return true;
}

// Whether the path holds "//", "." or ".." segments (what cleaning would change).
bool needs_cleaning(std::string_view p) {
  // A path not starting with "/" counts as unclean too, so serve redirects it to a rooted form.
  if (p.empty() || p.front() != '/') return true;
  for (size_t i = 0; i < p.size(); ++i) {
    if (p[i] != '/') continue;
    std::string_view rest = p.substr(i + 1);
    if (rest.starts_with('/')) return true;
    if (rest == "." || rest.starts_with("./") || rest == ".." || rest.starts_with("../")) return true;
  }
  return false;
}

// Lexical cleaning that keeps a trailing slash.
std::string clean_keep_slash(std::string_view p) {
  std::string in;
  if (!p.starts_with('/')) in.push_back('/');
  in.append(p);
  std::string out = util::clean_path(in);
  // A trailing slash on the input is kept unless the cleaned result is just "/", which already
  // ends in one.
  if (in.ends_with('/') && out != "/") out.push_back('/');
  return out;
}

struct Match {
  const void* route = nullptr;
  std::vector<std::string_view> captures;
  bool subtree = false;
  size_t depth = 0;  // segments consumed before the subtree's rest
};

}  // namespace

namespace {

// Picks the route answering the method among those of one pattern path.
template <class Route>
const Route* pick(const std::vector<Route>& routes, std::string_view method,
                  std::vector<std::string>* allowed) {
  const Route* any = nullptr;
  const Route* get = nullptr;
  for (const auto& r : routes) {
    // An exact method match wins at once; otherwise HEAD falls back to a GET route, then any
    // method falls back to a method-less route.
    if (r.method == method) return &r;
    if (r.method.empty())
      any = &r;
    else if (r.method == "GET")
      get = &r;
  }
  if (method == "HEAD" && get) return get;
  if (any) return any;
  // Methods are listed for Allow only when nothing answers, with HEAD added for each GET: routes
  // GET and POST asked for PUT give GET, HEAD, POST.
  if (allowed) {
    for (const auto& r : routes) {
      allowed->push_back(r.method);
      if (r.method == "GET") allowed->push_back("HEAD");
    }
  }
  return nullptr;
}

template <class Node, class Route>
bool match_node(const Node& n, const std::vector<Segment>& segs, size_t i, std::string_view method, Match& m,
                std::vector<std::string>* allowed) {
  // At the end of the path only routes ending here count; subtree routes here need at least one
  // more segment, even an empty one.
  if (i == segs.size()) {
    if (const Route* r = pick<Route>(n.exact, method, allowed)) {
      m.route = r;
      m.subtree = false;
      m.depth = i;
      return true;
    }
    return false;
  }
  std::string_view seg = segs[i].text();
  if (auto it = n.literals.find(seg); it != n.literals.end())
    if (match_node<Node, Route>(*it->second, segs, i + 1, method, m, allowed)) return true;
  // A wildcard never takes an empty segment, so "/a/" does not match "/a/{x}"; a failed deeper
  // search pops its capture.
  if (n.wildcard && !seg.empty()) {
    m.captures.push_back(seg);
    if (match_node<Node, Route>(*n.wildcard, segs, i + 1, method, m, allowed)) return true;
    m.captures.pop_back();
  }
  // Subtree routes are tried only after both literal and wildcard searches fail; depth records
  // where the unmatched rest begins.
  if (const Route* r = pick<Route>(n.subtree, method, allowed)) {
    m.route = r;
    m.subtree = true;
    m.depth = i;
    return true;
  }
  return false;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

void Router::handle(std::string_view pattern, Handler h, RouteOptions opt) {
  auto bad = [&](std::string_view why) {
    throw std::invalid_argument("http: pattern \"" + std::string(pattern) + "\": " + std::string(why));
  };
  if (!h) bad("nil handler");
  std::string_view rest = pattern;
  Route route;
  route.pattern = std::string(pattern);
  // Text before the first space or tab is the method, so "GET /a" answers GET only and "/a"
  // answers any method.
  if (size_t sp = rest.find_first_of(" \t"); sp != std::string_view::npos) {
    route.method = std::string(rest.substr(0, sp));
    rest = rest.substr(sp);
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (!is_token(route.method)) bad("bad method");
  }
  if (!rest.starts_with('/')) bad("path must start with \"/\"");
  if (rest.find_first_of(" \t?#") != std::string_view::npos) bad("bad path");

  // Walk the segments, creating nodes.
  Node* n = root_.get();
  std::string_view p = rest.substr(1);
  bool subtree = false;
  while (true) {
    size_t slash = p.find('/');
    std::string_view seg = p.substr(0, slash);
    bool last = slash == std::string_view::npos;
    // Only a final empty segment makes a subtree: "/" alone is a subtree of the root and matches
    // every path.
    if (last && seg.empty()) {
      subtree = true;  // the path ended with "/"
      break;
    }
    // "{$}" stores its route under the empty-string child, which matches the empty last segment:
    // "/a/{$}" answers "/a/" but not "/a/b".
    if (seg == "{$}") {
      if (!last) bad("{$} must be the last segment");
      auto& child = n->literals[""];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
      break;
    }
    if (seg.starts_with('{')) {
      if (!seg.ends_with('}') || seg.size() < 3) bad("bad wildcard");
      std::string name(seg.substr(1, seg.size() - 2));
      for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) bad("bad wildcard name");
      if (std::find(route.wildcard_names.begin(), route.wildcard_names.end(), name) !=
          route.wildcard_names.end())
        bad("duplicate wildcard name");
      route.wildcard_names.push_back(std::move(name));
      if (!n->wildcard) n->wildcard = std::make_unique<Node>();
      n = n->wildcard.get();
    } else {
      // Literal segments are stored decoded, so the pattern "/a%20b" matches a segment that
      // decodes to "a b".
      if (seg.find_first_of("{}") != std::string_view::npos) bad("bad wildcard");
      auto decoded = util::path_unescape(seg);
      if (!decoded) bad("bad escape");
      if (decoded->empty()) bad("empty segment");
      auto& child = n->literals[*decoded];
      if (!child) child = std::make_unique<Node>();
      n = child.get();
    }
    if (last) break;
    p.remove_prefix(slash + 1);
  }
  auto& list = subtree ? n->subtree : n->exact;
  // Only the same method in the same list conflicts; "/a" and "/a/" share a node but use the exact
  // and subtree lists.
  for (const auto& other : list)
    if (other.method == route.method)
      throw std::invalid_argument("http: pattern \"" + route.pattern + "\" conflicts with pattern \"" +
                                  other.pattern + "\"");
  route.handler = std::move(h);
  route.options = opt;
  // GET and HEAD routes always get no_body, whatever options were passed.
  if (route.method == "GET" || route.method == "HEAD") route.options.no_body = true;
  list.push_back(std::move(route));
}

void Router::serve(Request& r, Response& w) const {
  const bool decode = !r.raw_path.empty();
  std::string_view raw = decode ? std::string_view(r.raw_path) : std::string_view(r.path);
  auto with_query = [&](std::string path) {
    if (!r.raw_query.empty()) path.append("?").append(r.raw_query);
    return path;
  };
  // CONNECT is exempt; any other unclean path gets a 301 to its cleaned form, with the query kept.
  if (r.method != "CONNECT" && needs_cleaning(raw))
    return w.redirect(r, with_query(clean_keep_slash(raw)), 301);

  // Scratch space kept per thread: routing allocates nothing in the common case.
  thread_local std::vector<Segment> segs;
  thread_local Match m;
  thread_local std::vector<std::string> allowed;
  m.route = nullptr;
  m.captures.clear();
  allowed.clear();
  if (!split_segments(raw, decode, segs)) return error(w, "invalid URL escape", 400);
  if (match_node<Node, Route>(*root_, segs, 0, r.method, m, &allowed)) {
    const Route& route = *static_cast<const Route*>(m.route);
    // Path values are copied out before the handler runs, because a nested router on the same
    // thread reuses these thread_local buffers.
    for (size_t i = 0; i < route.wildcard_names.size() && i < m.captures.size(); ++i)
      r.set_path_value(route.wildcard_names[i], std::string(m.captures[i]));
    // The handler may route again (a nested router): nothing above is used after this call.
    route.handler(r, w);
    return;
  }
  // "/tree" when the subtree "/tree/" (or "/tree/{$}") would answer: redirect to the slash form.
  if (!raw.ends_with('/')) {
    // Retry as if the path ended in "/": "/tree" becomes ["tree", ""]. Redirect only if an exact
    // route answers or a subtree rooted at that new slash does, not a subtree higher up.
    segs.push_back(Segment{});
    Match m2;
    if (match_node<Node, Route>(*root_, segs, 0, r.method, m2, &allowed) &&
        (!m2.subtree || m2.depth == segs.size() - 1))
      return w.redirect(r, with_query(std::string(raw) + "/"), 301);
  }
  if (!allowed.empty()) {
    // The second search and backtracking can add the same methods again, so the list is sorted and
    // deduplicated.
    std::sort(allowed.begin(), allowed.end());
    allowed.erase(std::unique(allowed.begin(), allowed.end()), allowed.end());
    std::string allow;
    for (const auto& a : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += a;
    }
    w.headers.set("Allow", allow);
    return error(w, "Method Not Allowed", 405);
  }
  w.not_found();
}

RouteOptions Router::options_for(std::string_view method, std::string_view path) const {
  constexpr RouteOptions kUnrouted{.no_body = true};
  // Paths that serve would redirect, and paths with a bad escape or no route, get kUnrouted, which
  // marks no body.
  if (needs_cleaning(path)) return kUnrouted;
  thread_local std::vector<Segment> segs;
  thread_local Match m;
  m.route = nullptr;
  m.captures.clear();
  if (!split_segments(path, true, segs)) return kUnrouted;
  if (!match_node<Node, Route>(*root_, segs, 0, method, m, nullptr)) return kUnrouted;
  return static_cast<const Route*>(m.route)->options;
}

}  // namespace zb::http
