-- wrk script of bench/flood.sh: one client (the address given as the script's first argument,
-- through the trusted loopback proxy) posts made-up page views to one site (the key and origin
-- given as the second and third) as fast as it can, 50 to a batch, to spend the site owner's
-- monthly events. Prints the events the server accepted and the replies by status at the end.
dofile("bench/flood_replies.lua")

function init(args)
  accepted = 0
  local events = {}
  for i = 1, 50 do
    events[i] = string.format('{"type":"pageview","path":"/p%d","visitor_id":"made-up-%d"}', i, i)
  end
  req = wrk.format("POST", "/collect", {
    ["Content-Type"] = "text/plain;charset=UTF-8",
    ["Origin"] = args[3] or "https://quota00.example",
    ["X-Forwarded-For"] = args[1] or "198.51.100.77",
  }, string.format('{"site_key":"%s","events":[%s]}', args[2] or "sk_quota_00", table.concat(events, ",")))
end

function request()
  return req
end

function response(status, headers, body)
  count_reply(status)
  if status == 200 then accepted = accepted + (tonumber(body:match('"accepted":(%d+)')) or 0) end
end

function done(summary, latency, requests)
  print_replies("ABUSE", summary)
  io.write(string.format("ABUSE_ACCEPTED %d\n", threads_sum("accepted")))
end
