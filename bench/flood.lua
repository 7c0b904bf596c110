-- wrk script of bench/flood.sh: posts small batches under made-up site keys, each request from
-- a made-up client address (X-Forwarded-For through the trusted loopback proxy), as a flood of
-- random keys would. Prints the replies by status at the end.
dofile("bench/flood_replies.lua")

function init(args)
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
  count_reply(status)
end

function done(summary, latency, requests)
  print_replies("FLOOD", summary)
end
