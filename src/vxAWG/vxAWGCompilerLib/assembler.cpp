#include "vxAWG/vxAWGCompilerLib/assembler.h"

#include <utility>

namespace oxmira {

int32_t Immediate::asInt() const {
  if (const auto* address = std::get_if<detail::AddressImpl<unsigned int>>(&alternative)) {
    return static_cast<int32_t>(address->value);
  }
  if (const auto* number = std::get_if<int32_t>(&alternative)) return *number;
  return 0;
}

int Assembler::getCycles(Command command) {
  switch (command) {
    case brz:
    case brnz:
    case brgz:
      return 3;
    case none:
    case end:
    case label:
    case msg:
    case comment:
    case err:
      return 0;
    default:
      return 1;
  }
}

std::string Assembler::commandToString(Command command) {
  static const std::pair<Command, const char*> kNames[] = {
      {none, "none"},   {end, "end"},       {nop, "nop"},     {label, "label"}, {msg, "msg"},
      {comment, "comment"}, {err, "err"},   {prf, "prf"},     {wvf, "wvf"},     {wvfi, "wvfi"},
      {wvfs, "wvfs"},   {addi, "addi"},     {addiu, "addiu"}, {addr, "addr"},   {subr, "subr"},
      {andr, "andr"},   {orr, "orr"},       {xnorr, "xnorr"}, {ssl, "ssl"},     {ssr, "ssr"},
      {xorr, "xorr"},   {andi, "andi"},     {andiu, "andiu"}, {ori, "ori"},     {oriu, "oriu"},
      {xnori, "xnori"}, {xnoriu, "xnoriu"}, {ld, "ld"},       {wtrig, "wtrig"}, {wprf, "wprf"},
      {wwvf, "wwvf"},   {cwvf, "cwvf"},     {brz, "brz"},     {brnz, "brnz"},   {brgz, "brgz"},
      {st, "st"},       {trap, "trap"},     {irpt, "irpt"},   {cwvfr, "cwvfr"}, {wvfe, "wvfe"},
      {wvfei, "wvfei"}, {wvfet, "wvfet"},   {wtrigi, "wtrigi"}, {jmp, "jmp"},   {fb, "fb"},
  };
  for (const auto& [code, name] : kNames) {
    if (code == command) return name;
  }
  return "unknown";
}

}  // namespace oxmira
