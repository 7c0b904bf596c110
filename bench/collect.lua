-- wrk script of bench/collect.sh: every request posts one batch of 10 events (or as many as the
-- script's second argument says) as the tracking
-- script sends them (page views, heartbeats, clicks, scrolls and a few custom events) for one of
-- 100 sites and one of 500 visitors per site, each visitor with its own address (X-Forwarded-For
-- through the trusted loopback proxy), browser user agent, Origin and Referer. From the time
-- given as the script's argument (Unix seconds) on, it posts only empty batches (accepted 0,
-- nothing stored), one a second per connection, so that the requests still open when wrk stops
-- accept nothing and the events counted from the replies are exactly those the server accepted. At the end it prints them, the
-- refused requests by status and the latency. A third and fourth argument name another set of
-- 100 sites: keys "sk_<third>_NN", origins "https://<fourth>NN.example" (default bench, shop).
local uas = {
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36",
  "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Safari/605.1.15",
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:125.0) Gecko/20100101 Firefox/125.0",
  "Mozilla/5.0 (iPhone; CPU iPhone OS 17_4 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.4 Mobile/15E148 Safari/604.1",
  "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Mobile Safari/537.36",
  "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/124.0.0.0 Safari/537.36 Edg/124.0.0.0",
}
local paths = { "/", "/pricing", "/blog", "/blog/how-we-measure", "/docs", "/docs/install", "/docs/api",
  "/products/42", "/products/1337?ref=home", "/cart", "/checkout?step=2", "/about" }
local referrers = { "", "", "https://www.google.com/search?q=web+analytics", "https://www.bing.com/search?q=privacy",
  "https://news.ycombinator.com/item?id=1", "https://t.co/abc" }
local selectors = { { "button#buy", "Buy now" }, { "a.nav-link:nth-of-type(2)", "Pricing" },
  { "header>div.cards>span.card:nth-of-type(2)", "Two" }, { "a#signup", "Sign up" }, { "button.primary", "Continue" } }

local threads = {}

function setup(thread)
  thread:set("thread_no", #threads)
  table.insert(threads, thread)
end

function init(args)
  last_batch_at = tonumber(args[1]) or math.huge
  batch_events = tonumber(args[2]) or 10
  key_set = args[3] or "bench"
  host = args[4] or "shop"
  accepted = 0
  requests_ok = 0
  refused = {}
  quiet = wrk.format("POST", "/collect", { ["Content-Type"] = "text/plain;charset=UTF-8" },
    '{"site_key":"sk_' .. key_set .. '_00","events":[]}')
  math.randomseed(os.time() * 1000 + thread_no * 7919)
end

local function event(kind, base)
  if kind == "click" then
    local s = selectors[math.random(#selectors)]
    return string.format('{%s,"selector":"%s","text":"%s","rx":%d,"ry":%d,"rw":156,"rh":40,"vw":1280,"x":%.4f,"y":%.4f}',
      base, s[1], s[2], math.random(0, 800), math.random(0, 900), math.random(), math.random())
  elseif kind == "scroll" then
    return string.format('{%s,"depth":%d}', base, 25 * math.random(1, 4))
  elseif kind == "custom" then
    return string.format('{%s,"event_name":"signup","props":{"plan":"pro","seats":3}}', base)
  end
  return "{" .. base .. "}"
end

local function kind()
  local r = math.random(100)
  if r <= 40 then return "pageview" elseif r <= 65 then return "heartbeat" elseif r <= 85 then return "click"
  elseif r <= 95 then return "scroll" end
  return "custom"
end

local quiet

function delay()
  return os.time() >= last_batch_at and 1000 or 0
end

function request()
  if os.time() >= last_batch_at then return quiet end
  local site = math.random(0, 99)
  local v = math.random(0, 499)
  local vid = string.format("v%02d-%05d-%010d", site, v, (v * 7919 + site * 104729) % 1000000007)
  local sid = string.format("s%02d-%05d-%010d", site, v, math.floor(os.time() / 1800))
  local path = paths[(v % #paths) + 1]
  local ref = referrers[(v % #referrers) + 1]
  local ts = os.time()
  local origin = string.format("https://%s%02d.example", host, site)
  local events = {}
  for i = 1, batch_events do
    local k = i == 1 and "pageview" or kind()
    local base = string.format('"type":"%s","path":"%s","referrer":"%s","ts":%d,"visitor_id":"%s","session_id":"%s"',
      k, path, ref, ts, vid, sid)
    events[i] = event(k, base)
  end
  local body = string.format('{"site_key":"sk_%s_%02d","sent_at":%d,"events":[%s]}', key_set, site, ts,
    table.concat(events, ","))
  return wrk.format("POST", "/collect", {
    ["Content-Type"] = "text/plain;charset=UTF-8",
    ["User-Agent"] = uas[(v % #uas) + 1],
    ["Origin"] = origin,
    ["Referer"] = origin .. path,
    ["X-Forwarded-For"] = string.format("10.%d.%d.%d", site, math.floor(v / 250), v % 250 + 1),
  }, body)
end

function response(status, headers, body)
  if status == 200 then
    requests_ok = requests_ok + 1
    accepted = accepted + (tonumber(body:match('"accepted":(%d+)')) or 0)
  else
    refused[status] = (refused[status] or 0) + 1
  end
end

function done(summary, latency, requests)
  local total, ok, by = 0, 0, {}
  for _, t in ipairs(threads) do
    total = total + t:get("accepted")
    ok = ok + t:get("requests_ok")
    for status, n in pairs(t:get("refused")) do by[status] = (by[status] or 0) + n end
  end
  local parts = {}
  for status, n in pairs(by) do table.insert(parts, status .. "x" .. n) end
  io.write(string.format("ACCEPTED %d\nOK_REQUESTS %d\nREFUSED %s\nSECONDS %.3f\nP50_MS %.2f\nP99_MS %.2f\n",
    total, ok, #parts > 0 and table.concat(parts, ",") or "none", summary.duration / 1e6,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
