#pragma once

#include <string>
#include <vector>

#include <hs/processes/service.h>

namespace hs {

// What start-up would meet, found before anything forks or binds: every socket in
// `service.server.listen_fds` is a listening stream socket of a family served (IPv4, IPv6,
// unix), the access log opens, the folder of each unix socket takes a new file, and every TLS
// certificate loads, matches its key and is valid now. False, with the cause in `error`, at the
// first that fails. What does not stop the start (a certificate expiring soon) is added to
// `warnings`, one line each.
bool check_start(const Service& service, std::string& error, std::vector<std::string>& warnings);

}  // namespace hs
