-- Shared by the flooding wrk scripts of bench/flood.sh (loaded with dofile, from the project
-- root): numbers the threads (thread_no), counts the replies by status (by_status, in each
-- thread) and prints them with the request rate as "<NAME>_REPLIES 200x12,429x3" and
-- "<NAME>_RATE <requests a second>".
local threads = {}

function setup(thread)
  thread:set("thread_no", #threads)
  table.insert(threads, thread)
end

by_status = {}

function count_reply(status)
  by_status[status] = (by_status[status] or 0) + 1
end

-- The threads' values of a numeric global, added up.
function threads_sum(name)
  local sum = 0
  for _, t in ipairs(threads) do sum = sum + t:get(name) end
  return sum
end

function print_replies(name, summary)
  local by = {}
  for _, t in ipairs(threads) do
    for status, n in pairs(t:get("by_status")) do by[status] = (by[status] or 0) + n end
  end
  local parts = {}
  for status, n in pairs(by) do table.insert(parts, status .. "x" .. n) end
  io.write(string.format("%s_REPLIES %s\n%s_RATE %.0f\n", name, table.concat(parts, ","), name,
    summary.requests / (summary.duration / 1e6)))
end
