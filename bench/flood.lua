-- wrk script of bench/flood.sh: posts small batches under made-up site keys, each request from
-- a made-up client address (X-Forwarded-For through the trusted loopback proxy), as a flood of
-- random keys would. Prints the replies by status at the end.
local threads = {}

function setup(thread)
  thread:set("thread_no", #threads)
  table.insert(threads, thread)
end

function init(args)
  by_status = {}
  math.randomseed(os.time() * 1000 + thread_no * 104729)
end

function request()
  local key = string.format("sk_%08x%08x", math.random(0, 0x7fffffff), math.random(0, 0x7fffffff))
  local body = string.format('{"site_key":"%s","events":[{"type":"pageview","path":"/","ts":%d}]}', key, os.time())
  return wrk.format("POST", "/collect", {
    ["Content-Type"] = "text/plain;charset=UTF-8",
    ["Origin"] = "https://flood.example",
    ["X-Forwarded-For"] = string.format("%d.%d.%d.%d", math.random(1, 223), math.random(0, 255),
      math.random(0, 255), math.random(1, 254)),
  }, body)
end

function response(status, headers, body)
  by_status[status] = (by_status[status] or 0) + 1
end

function done(summary, latency, requests)
  local by = {}
  for _, t in ipairs(threads) do
    for status, n in pairs(t:get("by_status")) do by[status] = (by[status] or 0) + n end
  end
  local parts = {}
  for status, n in pairs(by) do table.insert(parts, status .. "x" .. n) end
  io.write(string.format("FLOOD_REPLIES %s\nFLOOD_RATE %.0f\n", table.concat(parts, ","),
    summary.requests / (summary.duration / 1e6)))
end
