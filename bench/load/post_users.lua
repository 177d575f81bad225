-- POST /users with a 64-byte body.
wrk.method = "POST"
wrk.body = string.rep("b", 64)
wrk.headers["Content-Type"] = "application/json"
