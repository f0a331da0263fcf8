#include "io/protocol/session/capnp/client/capnp_api_deserializer.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "errors/client_exceptions.h"
#include "io/protocol/session/capnp/client/server_error.h"
#include "io/protocol/session/capnp/client/type_mismatch.h"
#include "io/protocol/session/capnp/client/value_visit.h"
#include "logging/log_record.h"
#include "utils/numbers.h"

namespace oxmira_capnp {

capnp::List<ValueResult>::Reader GenericGetResponse::outcome() const {
  return std::visit([](const auto& response) { return response.getResult(); }, *this);
}

}  // namespace oxmira_capnp

namespace oxmira {

namespace deserializer_detail {

using logging::Severity;
using logging::detail::LogRecord;
using oxmira_capnp::AnnotatedValue;
using oxmira_capnp::ValueResult;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

std::string pathOf(AnnotatedValue::Reader value) {
  return value.getMetadata().getPath();
}

// The double rounded half away from zero; NaN gives 0 and values beyond the 64-bit range the nearest end. A
// result that differs from the double is logged as a loss of precision.
long long roundToInteger(double value, AnnotatedValue::Reader annotated) {
  long long rounded = 0;
  if (value >= 0x1p63) {
    rounded = std::numeric_limits<long long>::max();
  } else if (value < -0x1p63) {
    rounded = std::numeric_limits<long long>::min();
  } else if (!std::isnan(value)) {
    rounded = std::llround(value);
  }
  if (!almostEqual(static_cast<double>(rounded), value)) {
    LogRecord(Severity::warning,
              "Getting the double value {:f} from path '{}' as an integer loses precision.", value,
              pathOf(annotated));
  }
  return rounded;
}

// The content of an `ok`; an `err` raises its Error, an `err` without one is a non-conformant answer.
AnnotatedValue::Reader okContent(ValueResult::Reader result) {
  if (result.isErr() && !result.hasErr()) {
    throwEmptyResponse();
  }
  return oxmira_capnp::detail::doVisit(
      result, Overloaded{[](AnnotatedValue::Reader ok) { return ok; },
                         [](oxmira_capnp::Error::Reader error) -> AnnotatedValue::Reader {
                           rethrowServerError(error);
                         }});
}

template <class Results>
auto resultOf(const capnp::Response<Results>& response) {
  if (!response.hasResult()) {
    throwEmptyResponse();
  }
  return response.getResult();
}

AnnotatedValue::Reader lastValueOrError(capnp::List<ValueResult>::Reader results) {
  if (results.size() == 0) {
    throwEmptyResponse();
  }
  std::optional<ValueResult::Reader> lastError;
  for (const auto result : results) {
    if (result.isErr()) {
      if (lastError) {
        LogRecord(Severity::error) << lastError->getErr().getMessage().cStr();
      }
      lastError = result;
    }
  }
  return okContent(lastError ? *lastError : results[results.size() - 1]);
}

void checkVoidResult(oxmira_capnp::Result<oxmira_capnp::VoidStruct, oxmira_capnp::Error>::Reader result) {
  if (result.isErr() && !result.hasErr()) {
    throwEmptyResponse();
  }
  oxmira_capnp::detail::doVisit(
      result, Overloaded{[](oxmira_capnp::VoidStruct::Reader) {},
                         [](oxmira_capnp::Error::Reader error) { rethrowServerError(error); }});
}

}  // namespace deserializer_detail

using deserializer_detail::AnnotatedValue;
using deserializer_detail::Overloaded;

template <>
long long CapnpApiDeserializer::convertTo<long long>(AnnotatedValue::Reader value) {
  return readingAnswer([&] {
    return oxmira_capnp::detail::doVisit(
        value.getValue(),
        Overloaded{[](std::int64_t number) -> long long { return number; },
                   [&](double number) { return deserializer_detail::roundToInteger(number, value); },
                   [&](auto other) -> long long {
                     throwUnexpectedType<long long, decltype(other)>(deserializer_detail::pathOf(value));
                   }});
  });
}

template <>
double CapnpApiDeserializer::convertTo<double>(AnnotatedValue::Reader value) {
  return readingAnswer([&] {
    return oxmira_capnp::detail::doVisit(
        value.getValue(),
        Overloaded{[](std::int64_t number) { return static_cast<double>(number); },
                   [](double number) { return number; },
                   [&](auto other) -> double {
                     throwUnexpectedType<VXDoubleDataTS, decltype(other)>(deserializer_detail::pathOf(value));
                   }});
  });
}

template <>
VXIntegerDataTS CapnpApiDeserializer::convertTo<VXIntegerDataTS>(AnnotatedValue::Reader value) {
  const long long number = convertTo<long long>(value);
  return {readingAnswer([&] { return value.getMetadata().getTimestamp(); }), number};
}

template <>
VXDoubleDataTS CapnpApiDeserializer::convertTo<VXDoubleDataTS>(AnnotatedValue::Reader value) {
  const double number = convertTo<double>(value);
  return {readingAnswer([&] { return value.getMetadata().getTimestamp(); }), number};
}

template <>
std::complex<double> CapnpApiDeserializer::convertTo<std::complex<double>>(AnnotatedValue::Reader value) {
  return readingAnswer([&] {
    return oxmira_capnp::detail::doVisit(
        value.getValue(), Overloaded{[](oxmira_capnp::Complex::Reader complex) {
                                       return std::complex<double>(complex.getReal(), complex.getImag());
                                     },
                                     [&](auto other) -> std::complex<double> {
                                       throwUnexpectedType<std::complex<double>, decltype(other)>(
                                           deserializer_detail::pathOf(value));
                                     }});
  });
}

template <>
std::vector<unsigned char> CapnpApiDeserializer::convertTo<std::vector<unsigned char>>(
    AnnotatedValue::Reader value) {
  return readingAnswer([&] {
    return oxmira_capnp::detail::doVisit(
        value.getValue(), Overloaded{[](capnp::Text::Reader text) {
                                       return std::vector<unsigned char>(text.begin(), text.end());
                                     },
                                     [&](auto other) -> std::vector<unsigned char> {
                                       throwUnexpectedType<std::vector<unsigned char>, decltype(other)>(
                                           deserializer_detail::pathOf(value));
                                     }});
  });
}

template <>
SyncTimestamp CapnpApiDeserializer::convertTo<SyncTimestamp>(AnnotatedValue::Reader value) {
  return readingAnswer([&] {
    const auto metadata = value.getMetadata();
    const auto path = metadata.getPath();
    return SyncTimestamp{DeviceSerial::fromPath(std::string_view(path.begin(), path.size())),
                         metadata.getTimestamp()};
  });
}

template <>
CapnpApiDeserializer::SetOutcome CapnpApiDeserializer::convertTo<CapnpApiDeserializer::SetOutcome>(
    AnnotatedValue::Reader value) {
  return readingAnswer([&] {
    return oxmira_capnp::detail::doVisit(
        value.getValue(), Overloaded{[](std::int64_t number) -> SetOutcome {
                                       return SetOutcome(std::in_place, std::in_place_index<0>, number);
                                     },
                                     [](double number) -> SetOutcome {
                                       return SetOutcome(std::in_place, std::in_place_index<1>, number);
                                     },
                                     [](oxmira_capnp::Complex::Reader complex) -> SetOutcome {
                                       return SetOutcome(
                                           std::in_place, std::in_place_index<2>,
                                           std::complex<double>(complex.getReal(), complex.getImag()));
                                     },
                                     [](auto) -> SetOutcome { return std::nullopt; }});
  });
}

oxmira_capnp::GenericGetResponse CapnpApiDeserializer::parseResponse(
    capnp::Response<oxmira_capnp::Session::GetValueResults>&& response) {
  readingAnswer([&] { deserializer_detail::resultOf(response); });
  return oxmira_capnp::GenericGetResponse(std::in_place_index<0>, std::move(response));
}

oxmira_capnp::GenericGetResponse CapnpApiDeserializer::parseResponse(
    capnp::Response<oxmira_capnp::Session::DeprecatedGetValuesResults>&& response) {
  readingAnswer([&] { deserializer_detail::resultOf(response); });
  return oxmira_capnp::GenericGetResponse(std::in_place_index<1>, std::move(response));
}

template <class T>
T CapnpApiDeserializer::parseResponse(const oxmira_capnp::GenericGetResponse& response) {
  const AnnotatedValue::Reader value = readingAnswer([&] {
    const auto results = response.outcome();
    if (results.size() == 0) {
      throwEmptyResponse();
    }
    return deserializer_detail::okContent(results[0]);
  });
  return convertTo<T>(value);
}

template VXIntegerDataTS CapnpApiDeserializer::parseResponse<VXIntegerDataTS>(
    const oxmira_capnp::GenericGetResponse&);
template VXDoubleDataTS CapnpApiDeserializer::parseResponse<VXDoubleDataTS>(
    const oxmira_capnp::GenericGetResponse&);
template std::complex<double> CapnpApiDeserializer::parseResponse<std::complex<double>>(
    const oxmira_capnp::GenericGetResponse&);
template std::vector<unsigned char> CapnpApiDeserializer::parseResponse<std::vector<unsigned char>>(
    const oxmira_capnp::GenericGetResponse&);
template SyncTimestamp CapnpApiDeserializer::parseResponse<SyncTimestamp>(
    const oxmira_capnp::GenericGetResponse&);

AnnotatedValue::Reader CapnpApiDeserializer::accessValue(
    const capnp::Response<oxmira_capnp::Session::DeprecatedSetValue2Results>& response) {
  return readingAnswer(
      [&] { return deserializer_detail::okContent(deserializer_detail::resultOf(response)); });
}

AnnotatedValue::Reader CapnpApiDeserializer::accessValue(
    const capnp::Response<oxmira_capnp::Session::SetValueResults>& response) {
  return readingAnswer(
      [&] { return deserializer_detail::lastValueOrError(deserializer_detail::resultOf(response)); });
}

CapnpApiDeserializer::SetOutcome CapnpApiDeserializer::parseResponse(
    capnp::Response<oxmira_capnp::Session::DeprecatedSetValue2Results>&& response) {
  return convertTo<SetOutcome>(accessValue(response));
}

CapnpApiDeserializer::SetOutcome CapnpApiDeserializer::parseResponse(
    capnp::Response<oxmira_capnp::Session::SetValueResults>&& response) {
  return convertTo<SetOutcome>(accessValue(response));
}

void CapnpApiDeserializer::parseResponse(
    capnp::Response<oxmira_capnp::Session::SubscribeResults>&& response) {
  readingAnswer([&] { deserializer_detail::checkVoidResult(deserializer_detail::resultOf(response)); });
}

void CapnpApiDeserializer::parseResponse(
    capnp::Response<oxmira_capnp::Session::DeprecatedSetValueResults>&& response) {
  readingAnswer([&] { deserializer_detail::checkVoidResult(deserializer_detail::resultOf(response)); });
}

std::vector<std::string> CapnpApiDeserializer::parseResponse(
    capnp::Response<oxmira_capnp::Session::ListNodesResults>&& response) {
  return readingAnswer([&] {
    if (!response.hasPaths()) {
      throwEmptyResponse();
    }
    std::vector<std::string> paths;
    const auto list = response.getPaths();
    paths.reserve(list.size());
    for (const auto path : list) {
      paths.emplace_back(path.begin(), path.size());
    }
    return paths;
  });
}

VxEventHolder CapnpApiDeserializer::fillEvent(AnnotatedValue::Reader value, VxEventAllocator& allocator) {
  return oxmira::fillEvent(value, allocator, VX_API_LEVEL6);
}

}  // namespace oxmira
