#pragma once
// The checks of module sets that concern devices, made on the caller's thread (ApiSetCheck, module_param.h): a
// device parameter's text names device serials that the data server has, so that a mistyped or absent device is
// refused by its set, in the user's words, not by the next call into the module.
//
//   deviceParam_->setApiCheck([this](const std::string& text) {
//     checkDeviceText(text, DeviceSetRule{}, name(), session());
//   });

#include <functional>
#include <string>
#include <vector>

namespace oxmira {

class ModuleSession;

// What a device parameter takes.
struct DeviceSetRule {
  // a comma-separated list of serials, not one serial
  bool list = false;
  // the empty text (no device)
  bool allowEmpty = true;
  // the refusal of a text that names no serial (a list with one that is none): a format text of the fmt library,
  // "{}" the text given
  const char* illFormed = "Device serial '{}' is ill formed";
};

// The serials `text` names by `rule` (none for an allowed empty text); VXAPIException with the rule's text for
// one that names none.
std::vector<std::string> devicesOf(const std::string& text, const DeviceSetRule& rule);

// Refuses the devices of `devices` that `listed` (the data server's top-level nodes) lacks: ApiNotFoundException
// "The device <serial> of the <module> module is not on the data server, which has <serials>: set \"device\" to a
// device the server has.". `askServer`, when given, is asked about the device first: a data server that
// answers that it does not have the device (0x801B, as an orchestrator tells a device it has no kernel for)
// is refused in that answer's class, its text followed by the sentence above.
void refuseDevicesNotListed(const std::vector<std::string>& devices, const std::vector<std::string>& listed,
                            const std::string& moduleName,
                            const std::function<void(const std::string&)>& askServer = {});

// devicesOf, then each device on the data server, asked through the caller session of `session`
// (ModuleSession::listNodesForCaller; nothing is asked where it has none). Returns the serials.
std::vector<std::string> checkDeviceText(const std::string& text, const DeviceSetRule& rule,
                                         const std::string& moduleName, ModuleSession& session);

}  // namespace oxmira
