#!/usr/bin/env bash
# Fails with the offending links when a relative link of README.md or docs/*.md leads nowhere: a
# file or folder that does not exist, or an #anchor that no heading of the target Markdown file
# makes (anchors as GitHub writes them: the heading's text in lower case, every character but
# letters, digits, spaces, "-" and "_" dropped, spaces made "-", a repeated anchor numbered -1,
# -2, ...). Links in code (fenced or indented blocks, `spans`) and links with a scheme are not
# checked.
#   doc_links.sh ROOT          checks ROOT/README.md and ROOT/docs/*.md
#   doc_links.sh --self-test   checks that broken links of small fixtures are caught
set -uo pipefail
export LC_ALL=C.UTF-8

# The lines of a Markdown file outside code, with code spans removed (a span may go on over
# the lines of its paragraph): "N<TAB>text".
prose() {
  awk '
    /^[ ]{0,3}(```|~~~)/ { fence = !fence; prev_code = 0; span = 0; print NR "\t"; next }
    fence { print NR "\t"; next }
    /^(    |\t)/ && (prev_blank || prev_code) { prev_code = 1; print NR "\t"; next }
    {
      prev_code = 0
      prev_blank = ($0 ~ /^[ \t]*$/)
      if (prev_blank) span = 0
      out = ""
      rest = $0
      while ((i = index(rest, "`")) > 0) {
        if (!span) out = out substr(rest, 1, i - 1)
        span = !span
        rest = substr(rest, i + 1)
      }
      if (!span) out = out rest
      print NR "\t" out
    }
  ' "$1"
}

# The anchors the headings of a Markdown file make, one a line.
anchors() {
  awk '
    /^[ ]{0,3}(```|~~~)/ { fence = !fence; next }
    fence { next }
    /^#{1,6}[ \t]/ { print }
  ' "$1" | sed -E '
    s/^#{1,6}[ \t]+//
    s/[ \t]+#+[ \t]*$//
    s/[ \t]+$//
    s/!?\[([^]]*)\]\([^)]*\)/\1/g
    s/<[^>]*>//g
    s/[`*]//g
    s/.*/\L&/
    s/[^[:alnum:] _-]//g
    s/ /-/g
  ' | awk '{ n = seen[$0]++; print (n ? $0 "-" n : $0) }'
}

# The link targets of a Markdown file: "LINE<TAB>TARGET".
targets() {
  prose "$1" | awk -F '\t' '
    {
      line = $2
      while (match(line, /\]\([^) \t]*/)) {
        print $1 "\t" substr(line, RSTART + 2, RLENGTH - 2)
        line = substr(line, RSTART + RLENGTH)
      }
      line = $2
      while (match(line, /(src|href)="[^"]*"/)) {
        t = substr(line, RSTART, RLENGTH)
        sub(/^(src|href)="/, "", t)
        sub(/"$/, "", t)
        print $1 "\t" t
        line = substr(line, RSTART + RLENGTH)
      }
    }
  '
}

# Checks the files given; prints "file:line: target: reason" for each broken link.
check() {
  local root=$1 bad=0 file line target path anchor dest
  shift
  for file in "$@"; do
    while IFS=$'\t' read -r line target; do
      [[ -z $target || $target =~ ^[A-Za-z][A-Za-z0-9+.-]*: || $target == //* ]] && continue
      path=${target%%#*}
      anchor=
      [[ $target == *#* ]] && anchor=${target#*#}
      if [[ -z $path ]]; then
        dest=$file
      else
        dest=$(dirname "$file")/$path
      fi
      if [[ ! -e $dest ]]; then
        echo "${file#"$root"/}:$line: $target: no such file"
        bad=1
        continue
      fi
      if [[ -n $anchor ]]; then
        if [[ $dest != *.md || -d $dest ]]; then
          echo "${file#"$root"/}:$line: $target: an anchor into a file that is not Markdown"
          bad=1
        elif ! anchors "$dest" | grep -qxF -- "$anchor"; then
          echo "${file#"$root"/}:$line: $target: no heading makes #$anchor"
          bad=1
        fi
      fi
    done < <(targets "$file")
  done
  return $bad
}

check_tree() {
  local root=$1
  [[ -f $root/README.md ]] || { echo "doc_links: $root/README.md is missing"; return 1; }
  local files=("$root/README.md")
  shopt -s nullglob
  files+=("$root"/docs/*.md)
  shopt -u nullglob
  check "$root" "${files[@]}"
}

# Each case: a fixture tree, then whether the check must pass, and the text its report must hold.
self_test() {
  local dir failed=0
  dir=$(mktemp -d)
  trap 'rm -rf "$dir"' RETURN
  mkdir -p "$dir/docs/screenshots"
  touch "$dir/docs/screenshots/a.png"
  cat >"$dir/docs/guide.md" <<'EOF'
# Guide
## Behind a reverse proxy
## `/collect` requests
## Static files (`bench/http.sh`)
## A site owner's monthly events
## Notes
## Notes
```
## Not a heading
[in a fence](missing.md)
```
Back to [the start](../README.md#the-start) and [notes](#notes-1).
EOF
  local -a cases=(
    "good|pass||[a](docs/guide.md) [b](docs/guide.md#behind-a-reverse-proxy) [c](docs/guide.md#collect-requests) [d](docs/guide.md#static-files-benchhttpsh) [e](docs/guide.md#a-site-owners-monthly-events) [f](docs/guide.md#notes-1) ![g](docs/screenshots/a.png) <img src=\"docs/screenshots/a.png\"> [h](https://example.com/x.md#y) [i](#the-start) [j](docs/) \`[k](nowhere.md)\`"
    "code span over two lines|pass||\`x [a](nowhere.md)\ny\` and [b](docs/guide.md)"
    "missing file|fail|nowhere.md: no such file|[a](nowhere.md)"
    "missing picture|fail|docs/screenshots/b.png: no such file|<img src=\"docs/screenshots/b.png\">"
    "missing anchor|fail|no heading makes #behind-a-proxy|[a](docs/guide.md#behind-a-proxy)"
    "anchor of a fenced heading|fail|no heading makes #not-a-heading|[a](docs/guide.md#not-a-heading)"
    "third duplicate|fail|no heading makes #notes-2|[a](docs/guide.md#notes-2)"
    "missing anchor in the same file|fail|no heading makes #elsewhere|[a](#elsewhere)"
    "anchor into a folder|fail|not Markdown|[a](docs/#x)"
  )
  local c name want expect body out status
  for c in "${cases[@]}"; do
    IFS='|' read -r name want expect body <<<"$c"
    printf '# The start\n\n%b\n' "$body" >"$dir/README.md"
    out=$(check_tree "$dir")
    status=$?
    if [[ $want == pass && $status -ne 0 ]]; then
      echo "self-test \"$name\": should pass, reported: $out"
      failed=1
    elif [[ $want == fail && ($status -eq 0 || $out != *"$expect"*) ]]; then
      echo "self-test \"$name\": should report \"$expect\", reported: ${out:-nothing}"
      failed=1
    fi
  done
  return $failed
}

case ${1:-} in
  --self-test) self_test ;;
  "") echo "usage: doc_links.sh ROOT | --self-test" >&2; exit 2 ;;
  *) check_tree "$1" ;;
esac
