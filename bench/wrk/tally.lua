-- bench/wrk/tally.lua
-- wrk script for tally's routes: wrk -s tally.lua URL -- <kind> [users] [statuses]
--   kind: getTasks | loginRight | loginWrong | completeTask | mix (70 % task lists, 25 %
--   logins with the right password, 5 % completions, interleaved in a fixed cycle of 20).
--   users: how many users the fixture holds (user0000.., passwords pw-0000..), 1000 by default.
--   statuses: count every answer's status in Lua (costs wrk CPU; used where wrk is not the
--   bottleneck, and wherever answers must be counted exactly).
-- done() prints one line "WRK key=value ..." that bench/run.sh reads.

local threads = {}
local counter = 1

function setup(thread)
  thread:set("index", counter)
  counter = counter + 1
  table.insert(threads, thread)
end

local function loginBody(i, right)
  local password = string.format(right and "pw-%04d" or "pw+%04d", i)
  return string.format('{"name":"user%04d","password":"%s"}', i, password)
end

local function historyBody(i, users)
  return string.format(
    '{"uid":"u%04d","tid":"t%d","time":"2024-05-%02dT%02d:%02d:00Z","pointsGained":%d}',
    i % users, i % 10, i % 28 + 1, i % 24, i % 60, (i * 7) % 100)
end

local requests = {}
local position = 0

function init(args)
  local kind = args[1] or "getTasks"
  local users = tonumber(args[2] or "1000")
  local countStatuses = args[3] == "statuses"
  local json = { ["Content-Type"] = "application/json" }
  -- Each wrk thread starts at its own place in the rotation.
  local offset = (index or 1) * 7919
  local getTasks = wrk.format("GET", "/getTasks")
  if kind == "getTasks" then
    requests = { getTasks }
  elseif kind == "loginRight" or kind == "loginWrong" then
    for k = 0, users - 1 do
      local i = (k + offset) % users
      requests[#requests + 1] = wrk.format("POST", "/login", json,
                                           loginBody(i, kind == "loginRight"))
    end
  elseif kind == "completeTask" then
    for k = 0, 499 do
      requests[#requests + 1] = wrk.format("POST", "/completeTask", json,
                                           historyBody(k + offset, users))
    end
  elseif kind == "mix" then
    local login, complete = 0, 0
    for k = 0, 19 * 50 - 1 do
      local slot = k % 20
      if slot == 10 then
        complete = complete + 1
        requests[#requests + 1] = wrk.format("POST", "/completeTask", json,
                                             historyBody(complete + offset, users))
      elseif slot % 4 == 1 then  -- slots 1, 5, 9, 13, 17: 5 of 20
        login = login + 1
        requests[#requests + 1] = wrk.format("POST", "/login", json,
                                             loginBody((login + offset) % users, true))
      else
        requests[#requests + 1] = getTasks
      end
    end
  else
    error("unknown kind " .. kind)
  end
  s200, s304, s404, s406, s5xx, sother = 0, 0, 0, 0, 0, 0
  if countStatuses then
    response = function(status, headers, body)
      if status == 200 then s200 = s200 + 1
      elseif status == 304 then s304 = s304 + 1
      elseif status == 404 then s404 = s404 + 1
      elseif status == 406 then s406 = s406 + 1
      elseif status >= 500 then s5xx = s5xx + 1
      else sother = sother + 1 end
    end
  end
end

function request()
  position = position % #requests + 1
  return requests[position]
end

function done(summary, latency, requests)
  local totals = { s200 = 0, s304 = 0, s404 = 0, s406 = 0, s5xx = 0, sother = 0 }
  for _, thread in ipairs(threads) do
    for name, _ in pairs(totals) do
      totals[name] = totals[name] + (thread:get(name) or 0)
    end
  end
  local e = summary.errors
  io.write(string.format(
    "WRK requests=%d duration_us=%d rps=%.1f mean_us=%.1f p50_us=%d p99_us=%d p999_us=%d " ..
    "max_us=%d errors_status=%d errors_connect=%d errors_read=%d errors_write=%d " ..
    "errors_timeout=%d s200=%d s304=%d s404=%d s406=%d s5xx=%d sother=%d\n",
    summary.requests, summary.duration, summary.requests / summary.duration * 1e6,
    latency.mean, latency:percentile(50), latency:percentile(99), latency:percentile(99.9),
    latency.max, e.status, e.connect, e.read, e.write, e.timeout,
    totals.s200, totals.s304, totals.s404, totals.s406, totals.s5xx, totals.sother))
end
