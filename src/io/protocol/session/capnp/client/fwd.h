#pragma once
// Forward declarations of the Cap'n Proto session client, for headers that must not pull in the generated
// schema code.

namespace oxmira_capnp {
struct AnnotatedValue;
struct Value;
struct Error;
struct Session;
struct KernelDescriptor;
}  // namespace oxmira_capnp

namespace oxmira {

// The Cap'n Proto type that a system type converts to when `CapnpTrait` is named with one argument;
// specialised in capnp_traits.h.
template <class T>
struct DefaultCapnpType;

// Converters between a system type `T` and a Cap'n Proto type `CapnpT`: each specialisation offers a
// static `toCapnp`, `fromCapnp` or both (capnp_traits.h).
template <class T, class CapnpT = typename DefaultCapnpType<T>::type>
struct CapnpTrait;

class CapnpApiSerializer;
class CapnpApiDeserializer;
struct SyncTimestamp;

}  // namespace oxmira
