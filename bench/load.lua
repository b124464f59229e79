-- wrk script for bench/load: handshakes and file ranges from an allowed
-- origin, in turn; counts every status other than 200 and 206.
local targets = {
  {path = "/norv/handshake"},
  {path = "/norv/file?index=0", range = "bytes=0-65535"},
  {path = "/norv/file?index=0", range = "bytes=100000-199999,-5000"},
  {path = "/norv/file?index=0", range = "bytes=-1"},
}
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  counter = 0
  unexpected = 0
end

function request()
  counter = counter + 1
  local t = targets[counter % #targets + 1]
  local headers = {["Origin"] = "https://norv.halvoren.example"}
  if t.range then headers["Range"] = t.range end
  return wrk.format("GET", t.path, headers)
end

function response(status, headers, body)
  if status ~= 200 and status ~= 206 then
    unexpected = unexpected + 1
  end
end

function done(summary, latency, requests)
  local n = 0
  for _, t in ipairs(threads) do
    n = n + t:get("unexpected")
  end
  io.write(string.format("unexpected statuses: %d\n", n))
end
