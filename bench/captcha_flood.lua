-- wrk script of bench/flood.sh: one client (the address given as the script's argument, through
-- the trusted loopback proxy) asks for captcha pictures as fast as it can. Prints the replies by
-- status at the end.
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  by_status = {}
  req = wrk.format("GET", "/api/captcha", { ["X-Forwarded-For"] = args[1] or "203.0.113.7" })
end

function request()
  return req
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
  io.write(string.format("CAPTCHA_REPLIES %s\nCAPTCHA_RATE %.0f\n", table.concat(parts, ","),
    summary.requests / (summary.duration / 1e6)))
end
