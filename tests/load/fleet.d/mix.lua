-- wrk script for tests/load/fleet: GETs over the sample application's routes with one POST
-- /users in ten, each answer checked by method.
--
-- Run it with as many connections as threads (-t N -c N): with one connection per thread, wrk
-- calls request() for a connection's next request only after the previous one was answered, or
-- after that connection broke (wrk then reconnects and asks for a new request). So a request
-- still pending when request() is called again is one that got no answer: a socket error,
-- counted here under its method. wrk also calls the first thread's request() once before the
-- run, to count pipelined requests; that call sends nothing and is not counted.

local routes = { "/", "/api/status", "/users", "/users/123", "/request-info?from=fleet" }
local threads = {}

function setup(thread)
   thread:set("id", #threads)
   table.insert(threads, thread)
end

function init(args)
   counter = id
   pending = nil
   verifying = id == 0
   counts = { get_ok = 0, get_bad = 0, get_lost = 0, post_ok = 0, post_bad = 0, post_lost = 0 }
   local body = '{"name":"fleet"}'
   post = wrk.format("POST", "/users", { ["Content-Type"] = "application/json" }, body)
   gets = {}
   for i, path in ipairs(routes) do
      gets[i] = wrk.format("GET", path)
   end
end

function request()
   if verifying then
      verifying = false
      return gets[1]
   end
   if pending ~= nil then
      counts[pending .. "_lost"] = counts[pending .. "_lost"] + 1
   end
   counter = counter + 1
   if counter % 10 == 0 then
      pending = "post"
      return post
   end
   pending = "get"
   return gets[counter % #gets + 1]
end

function response(status, headers, body)
   local method = pending or "get"
   pending = nil
   local good = (method == "get" and status == 200) or (method == "post" and status == 201)
   if good then
      counts[method .. "_ok"] = counts[method .. "_ok"] + 1
   else
      counts[method .. "_bad"] = counts[method .. "_bad"] + 1
   end
end

function done(summary, latency, requests)
   local total = { get_ok = 0, get_bad = 0, get_lost = 0, post_ok = 0, post_bad = 0, post_lost = 0 }
   for _, thread in ipairs(threads) do
      local c = thread:get("counts")
      for k, v in pairs(c) do
         total[k] = total[k] + v
      end
   end
   local e = summary.errors
   io.write(string.format(
      "FLEET requests=%d get_ok=%d get_bad=%d get_lost=%d post_ok=%d post_bad=%d post_lost=%d " ..
      "connect=%d read=%d write=%d timeout=%d status=%d p50_us=%d p99_us=%d max_us=%d duration_us=%d\n",
      summary.requests, total.get_ok, total.get_bad, total.get_lost, total.post_ok, total.post_bad,
      total.post_lost, e.connect, e.read, e.write, e.timeout, e.status,
      latency:percentile(50), latency:percentile(99), latency.max, summary.duration))
end
