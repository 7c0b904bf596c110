-- wrk script of bench/flood.sh: bogus sign-in callbacks (a made-up code, with the flow cookie the
-- client set itself) from 1,000 client addresses (X-Forwarded-For through the trusted loopback
-- proxy), as the script's argument says: "one64" (default) all of one IPv6 /64, "one48" each in a
-- /64 of its own of one /48, "spread" each in a /64 of its own, 16 to a /48 (63 /48s). Every
-- callback makes the server ask the provider, which refuses the code. Prints the replies by
-- status at the end.
dofile("bench/flood_replies.lua")

function init(args)
  spread = args[1] or "one64"
  n = thread_no * 7919
end

function request()
  n = n + 1
  local i = n % 1000
  local address
  if spread == "spread" then
    address = string.format("2001:db8:%x:%x::1", 0x100 + math.floor(i / 16), i % 16)
  elseif spread == "one48" then
    address = string.format("2001:db8:5:%x::1", i)
  else
    address = string.format("2001:db8:5:1::%x", i + 1)
  end
  return wrk.format("GET", "/oauth/callback?code=bogus&state=s1", {
    ["Cookie"] = "oauth_csrf=s1",
    ["X-Forwarded-For"] = address,
  })
end

function response(status, headers, body)
  count_reply(status)
end

function done(summary, latency, requests)
  print_replies("ABUSE", summary)
end
