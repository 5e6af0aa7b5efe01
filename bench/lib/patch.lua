-- wrk script: PATCH of node positions, the way a drag's saves arrive.
--   wrk ... -s bench/lib/patch.lua http://127.0.0.1:PORT -- ID1 ID2 ...
-- Each request names one of the given node ids and carries one of 97 bodies,
-- in turn; done() prints one JSON line with the totals.

local requests = {}
local next_request = 0

function init(args)
  if #args == 0 then
    error("give the node ids after --")
  end
  local count = #args * 97
  for k = 0, count - 1 do
    local id = args[(k % #args) + 1]
    local i = k % 97
    local body = string.format('{"positionX":%s,"positionY":%d}', tostring(i * 3.5), -i)
    requests[k + 1] = wrk.format("PATCH", "/api/nodes/" .. id, { ["Content-Type"] = "application/json" }, body)
  end
end

function request()
  next_request = next_request % #requests + 1
  return requests[next_request]
end

function done(summary, latency, _)
  local e = summary.errors
  io.write(string.format(
    '{"requests":%d,"seconds":%.6f,"socketErrors":%d,"failures":%d,"p50":%.3f,"p99":%.3f}\n',
    summary.requests, summary.duration / 1e6, e.connect + e.read + e.write + e.timeout, e.status,
    latency:percentile(50) / 1000, latency:percentile(99) / 1000))
end
