/*
 * Keeps one process-wide kj header table with its registered header ids, built on first use and
 * shared by the accessors.
 */
#include "utils/kj/http_header.h"

namespace oxmira::kj_asio {

namespace {

class HttpHeaderImpl {
 public:
  HttpHeaderImpl()
      : m_builder(kj::heap<kj::HttpHeaderTable::Builder>()),
        m_accept(m_builder->add("Accept")),
        m_kernelUid(m_builder->add("Oxmira-Kernel-Uid")),
        m_kernelVersion(m_builder->add("Oxmira-Kernel-Version")),
        m_table(m_builder->build()) {}

  // Members are initialised in this order, which the constructor relies on: the builder must exist
  // before the ids are added, and build() must come after the last add.
  kj::Own<kj::HttpHeaderTable::Builder> m_builder;
  kj::HttpHeaderId m_accept;
  kj::HttpHeaderId m_kernelUid;
  kj::HttpHeaderId m_kernelVersion;
  kj::Own<kj::HttpHeaderTable> m_table;
};

const HttpHeaderImpl& impl() {
  static const HttpHeaderImpl* instance = new HttpHeaderImpl();  // lives until the process ends
  return *instance;
}

}  // namespace

const kj::HttpHeaderTable& HttpHeader::defaultTable() {
  return *impl().m_table;
}
kj::HttpHeaderId HttpHeader::accept() {
  return impl().m_accept;
}
kj::HttpHeaderId HttpHeader::kernelUid() {
  return impl().m_kernelUid;
}
kj::HttpHeaderId HttpHeader::kernelVersion() {
  return impl().m_kernelVersion;
}
// The headers refer to the shared table, so the ids handed out above are valid for them.
kj::HttpHeaders HttpHeader::make() {
  return kj::HttpHeaders(defaultTable());
}

}  // namespace oxmira::kj_asio
