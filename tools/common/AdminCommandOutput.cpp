#include "tools/common/AdminCommandOutput.h"

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "tools/common/AdminProtocol.h"

namespace hvx::tools {

int failAdminCommand(const char* program, const std::string& reason) {
  std::fprintf(stderr, "%s admin: %s\n", program, reason.c_str());
  return 1;
}

int printAdminReply(const char* program, const AdminClient::Reply& reply) {
  if (!reply.ok()) return failAdminCommand(program, reply.error);
  std::fputs(AdminProtocol::encode(reply.body).c_str(), stdout);
  return 0;
}

std::optional<std::string> readAdminInput(const std::string& name) {
  if (name == "-") return std::string(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  std::ifstream in(name);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace hvx::tools
