#pragma once

#include <string>

#include <hs/processes/service.h>

namespace hs {

// What start-up would meet, found before anything forks or binds: every socket in
// `service.server.listen_fds` is a listening stream socket of a family served (IPv4, IPv6,
// unix), the access log opens, and the folder of each unix socket takes a new file. False, with
// the cause in `error`, at the first that fails.
bool check_start(const Service& service, std::string& error);

}  // namespace hs
