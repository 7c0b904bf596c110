-- wrk script of bench/flood.sh: one client (the address given as the script's argument, through
-- the trusted loopback proxy) asks for captcha pictures as fast as it can; with a second argument
-- N, a client of N IPv6 /64s (2001:db8:0:0::/64 on, all of one /53) asks from each in turn, and
-- with a third argument 48, of N /48s (2001:db8:N::1). Prints the replies by status at the end.
dofile("bench/flood_replies.lua")

function init(args)
  spread = tonumber(args[2])
  pattern = args[3] == "48" and "2001:db8:%x::1" or "2001:db8:0:%x::1"
  n = thread_no * 7919
  req = wrk.format("GET", "/api/captcha", { ["X-Forwarded-For"] = args[1] or "203.0.113.7" })
end

function request()
  if not spread then return req end
  n = n + 1
  return wrk.format("GET", "/api/captcha", { ["X-Forwarded-For"] = string.format(pattern, n % spread) })
end

function response(status, headers, body)
  count_reply(status)
end

function done(summary, latency, requests)
  print_replies("CAPTCHA", summary)
end
