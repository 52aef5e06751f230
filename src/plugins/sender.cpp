// The sender's details as the plugins read them.
#include "plugins/sender.h"

namespace plugins {

std::string SenderFirstName(const tessera::MsgContext& ctx) {
  if (!ctx.Msg || !ctx.Msg->From) return "";
  return ctx.Msg->From->FirstName;
}

}  // namespace plugins
