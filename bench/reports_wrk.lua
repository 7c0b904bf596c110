-- wrk script of bench/reports.sh: every request names another site of the fixture with its
-- owner's login cookies. LOGINS names the file of "user_id login_token site_ref" lines; TARGET
-- is the request path with @REF@ in place of the site reference.
local logins = {}
local target = os.getenv("TARGET")

local file = assert(io.open(os.getenv("LOGINS"), "r"))
for line in file:lines() do
  local uid, token, ref = line:match("^(%d+) (%x+) (%S+)$")
  if uid then logins[#logins + 1] = { uid = uid, token = token, ref = ref } end
end
file:close()
assert(#logins > 0, "no logins")

local n = 0
function setup(thread)
  thread:set("offset", n * 7)
  n = n + 1
end

local i = 0
function request()
  i = i + 1
  local l = logins[(i + (offset or 0)) % #logins + 1]
  local path = target:gsub("@REF@", l.ref)
  return wrk.format("GET", path, { ["Cookie"] = "zb_uid=" .. l.uid .. "; zb_token=" .. l.token })
end

function done(summary, latency, requests)
  io.write(string.format("RESULT requests=%d p50_ms=%.1f p90_ms=%.1f p99_ms=%.1f max_ms=%.1f errors=%d\n",
    summary.requests, latency:percentile(50) / 1000, latency:percentile(90) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000,
    summary.errors.status + summary.errors.connect + summary.errors.read + summary.errors.write +
      summary.errors.timeout))
end
