-- wrk script: each connection's requests cycle over the routes that answer 200.
local paths = { "/", "/api/status", "/users", "/users/123" }
local next_path = 0

request = function()
  next_path = next_path % #paths + 1
  return wrk.format("GET", paths[next_path])
end
