/*
 * Reads a JSON document into a tree of blocks, sections and signal lines, and writes such a tree
 * back. Both directions take the elements' parameters from the tables of one ElementsParams and
 * walk the nesting themselves. The reader extends one shared JSON pointer with a token at each
 * step down and wraps the step in readAt; it also counts elements against a limit for the whole
 * document. The functions at the end create a fresh Reader or Writer for each call, so counts and
 * nesting depth start again from zero.
 */
#include "timeline/timeline/timeline2/json/block_json.h"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <algorithm>
#include <fmt/format.h>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "errors/exception.h"
#include "timeline/timeline/json_reading.h"
#include "timeline/timeline/timeline2/core/checked.h"
#include "timeline/timeline/timeline2/json/element_type.h"

namespace oxmira::timelinelib::block_tree {

namespace {

// Maps a line's id type to its element type at compile time, so that Reader::line can branch on it
// with `if constexpr`. Types other than the first two count as measurement lines.
template <class Id>
constexpr ElementType lineKindOf() {
  if constexpr (std::is_same_v<Id, ir::SignalGeneratorId>) {
    return ElementType::SignalGeneratorLine;
  } else if constexpr (std::is_same_v<Id, ir::TriggerOutputId>) {
    return ElementType::TriggerOutputLine;
  } else {
    return ElementType::MeasurementLine;
  }
}

// The line type that belongs to an id type; its cases must stay in step with lineKindOf.
template <class Id>
using LineOf = std::conditional_t<
    std::is_same_v<Id, ir::SignalGeneratorId>, SignalGeneratorLine<std::list>,
    std::conditional_t<std::is_same_v<Id, ir::TriggerOutputId>, TriggerOutputLine<std::list>, MeasurementLine<std::list>>>;

[[noreturn]] void throwWrongLine(ElementType element, ElementType line) {
  throwWithLocation(
      VXIOException(fmt::format("Unexpected element type {} in {}.", toString(element), toString(line))));
}

// The length of a sample list as the document gives it (0 when absent).
size_t rawLength(const boost::json::object& object, std::string_view key) {
  // A value that is not an array counts as 0 too, just like a missing key.
  const auto* value = object.if_contains(key);
  const auto* array = value == nullptr ? nullptr : value->if_array();
  return array == nullptr ? 0 : array->size();
}

// Reads one document, counting what it builds and keeping the pointer of the value being read.
class Reader {
 public:
  // Keeps a reference to `params` and the `warnings` pointer, so both must outlive the reader; the
  // pointer text is copied. Without `warnings`, dropped points are not looked for.
  Reader(const ElementsParams& params, std::string_view pointer, std::vector<std::string>* warnings = nullptr)
      : params_(params), pointer_(pointer), warnings_(warnings) {}

  // Expects pointer_ to address `json` already: the caller pushes the token for a child before it
  // calls this, and section() follows the same rule.
  Block block(const boost::json::value& json) {
    return readAt(pointer_, [&] {
      // Blocks and sections share nesting_, so a tree that alternates between them is bounded by
      // its total depth.
      const NestingGuard guard(nesting_);
      count();
      Block block;
      const auto& object = json.as_object();
      params_.get<Block>()->set(block, object, &pointer_);
      if (warnings_ != nullptr) {
        // Must follow the set() above, because it is given the raw object together with the
        // parameters read from it.
        if (auto dropped = describeDroppedPoints(object, block.params, params_.timing())) {
          warnings_->push_back(std::move(*dropped));
        }
      }
      // The token is pushed before the lookup, so a missing or mistyped "sequence" fails while the
      // pointer already names it.
      const PointerToken sequenceToken(pointer_, "sequence");
      const auto& sequence =
          readAt(pointer_, [&]() -> const boost::json::array& { return object.at("sequence").as_array(); });
      size_t index = 0;
      for (const auto& item : sequence) {
        const PointerToken token(pointer_, index++);
        readAt(pointer_, [&] {
          const auto type = toElementType(std::string_view(item.as_object().at("type").as_string()));
          switch (type) {
            case ElementType::Block:
              // Nested blocks and sections count themselves on entry, whereas the two sweep
              // elements below have no reader of their own and are counted in their case. A block
              // with one section without content and one sweep delay thus counts as 3 elements.
              block.sequence.emplace_back(this->block(item));
              break;
            case ElementType::Section:
              block.sequence.emplace_back(section(item));
              break;
            case ElementType::SweepDelay:
              count();
              block.sequence.emplace_back(SweepDelay{std::make_shared<SweepDelay::Params>()});
              break;
            case ElementType::SetSweepParameter:
              count();
              block.sequence.emplace_back(SetSweepParameter{std::make_shared<SetSweepParameter::Params>()});
              break;
            default:
              throwWithLocation(
                  VXIOException(fmt::format("Unexpected element type {} in block sequence.", toString(type))));
          }
        });
      }
      return block;
    });
  }

  Section section(const boost::json::value& json) {
    return readAt(pointer_, [&] {
      const NestingGuard guard(nesting_);
      count();
      Section section;
      const auto& object = json.as_object();
      params_.get<Section>()->set(section, object, &pointer_);
      // "signals" decides the form of the content. If it is present, "sections" is not read; if it
      // is absent, "sections" is required and at() throws without it.
      if (const auto* signals = object.if_contains("signals")) {
        const PointerToken token(pointer_, "signals");
        section.content = readAt(pointer_, [&] { return lines(*signals); });
      } else {
        const PointerToken token(pointer_, "sections");
        section.content = readAt(pointer_, [&] { return rows(object.at("sections")); });
      }
      return section;
    });
  }

  // Starts from zero samples and a fresh record for the table to fill. The element is not counted
  // here, since line() has already done so.
  SectionElement<ir::Pulse> pulse(const boost::json::object& object) {
    SectionElement<ir::Pulse> pulse{ir::Samples(0), std::make_shared<ir::Pulse::Params>()};
    params_.get<SectionElement<ir::Pulse>>()->set(pulse, object, &pointer_);
    // The lengths are compared in the raw JSON because the record no longer shows them. With 8
    // values in "i" and 6 in "q" this throws; a document with "i" alone passes, as the test needs
    // "q" to be present.
    if (std::holds_alternative<ir::UserDefinedWave>(pulse.params->waveform) && object.contains("q") &&
        rawLength(object, "q") != rawLength(object, "i")) {
      // Fitting would pad both lists to one length and hide that they differ.
      throwWithLocation(VXIOException("I and Q waveforms must have the same length."));
    }
    return pulse;
  }

  SectionElement<ir::TriggerGate> triggerGate(const boost::json::object& object) {
    SectionElement<ir::TriggerGate> gate{ir::Samples(0), std::make_shared<ir::TriggerGate::Params>()};
    params_.get<SectionElement<ir::TriggerGate>>()->set(gate, object, &pointer_);
    return gate;
  }

  SectionElement<ir::Measurement> measurement(const boost::json::object& object, ir::MeasurementId line) {
    SectionElement<ir::Measurement> measurement{ir::Samples(0), std::make_shared<ir::Measurement::Params>()};
    // The table works on the element bound to its line, as the line is not part of the element
    // itself. `bound` refers to `measurement`, so the values set through it are in the element
    // returned.
    MeasurementWithSignalLine bound{line, measurement};
    params_.get<MeasurementWithSignalLine>()->set(bound, object, &pointer_);
    return measurement;
  }

 private:

  // The count only grows, so it limits the whole document and not one branch. Blocks, sections,
  // lines and the elements on lines are counted, rows are not. An element that brings the count
  // exactly to the limit is still accepted.
  void count() {
    if (++elements_ > kMaxBlockTreeElements) {
      throwWithLocation(
          VXIOException(fmt::format("A block-tree timeline may hold at most {} elements.", kMaxBlockTreeElements)));
    }
  }

  // An empty row is kept as an empty list, so the row numbers of the tree match those of the
  // document. The second section of the first row is read at "/sections/0/1" below its parent.
  Section::Rows rows(const boost::json::value& json) {
    Section::Rows rows;
    size_t rowIndex = 0;
    for (const auto& row : json.as_array()) {
      const PointerToken rowToken(pointer_, rowIndex++);
      readAt(pointer_, [&] {
        auto& sections = rows.emplace_back();
        size_t index = 0;
        for (const auto& item : row.as_array()) {
          const PointerToken token(pointer_, index++);
          sections.push_back(section(item));
        }
      });
    }
    return rows;
  }

  Section::Lines lines(const boost::json::value& json) {
    Section::Lines lines;
    for (const auto& member : json.as_object()) {
      const PointerToken token(pointer_, member.key());
      readAt(pointer_, [&] {
        count();
        // The key is parsed inside readAt with its token pushed, so an ill-formed line name fails
        // at its own pointer.
        const ir::SignalLineId id = ir::toSignalLineId(std::string_view(member.key()));
        const auto& items = member.value().as_array();
        // The id's alternative picks the instantiation of line(), and with it the elements the
        // line accepts.
        std::visit([&](const auto& lineId) { lines.emplace_back(line(lineId, items)); }, id);
      });
    }
    return lines;
  }

  // Reads the elements of one line in document order. Each kind of line has its own element
  // variant, so the `if constexpr` branches below are needed to compile: a pulse could not be
  // appended to a trigger output line.
  template <class Id>
  LineOf<Id> line(const Id& id, const boost::json::array& items) {
    constexpr ElementType lineKind = lineKindOf<Id>();
    LineOf<Id> result{id, {}};
    size_t index = 0;
    for (const auto& item : items) {
      const PointerToken token(pointer_, index++);
      readAt(pointer_, [&] {
        // Delays count like other elements, and lines() has counted the line itself: a line of
        // three elements adds 4.
        count();
        const auto& object = item.as_object();
        const auto type = toElementType(std::string_view(object.at("type").as_string()));
        switch (type) {
          case ElementType::Delay: {
            ir::Delay delay{ir::Samples(0), std::make_shared<ir::Delay::Params>()};
            params_.get<ir::Delay>()->set(delay, object, &pointer_);
            result.second.emplace_back(delay);
            break;
          }
          case ElementType::Pulse: {
            // The pulse is read in full before the line's kind is tested, so on a wrong line an
            // error in its parameters comes before the one about its place. Trigger gates behave
            // the same.
            auto pulse = this->pulse(object);
            if constexpr (lineKind == ElementType::SignalGeneratorLine) {
              result.second.emplace_back(std::move(pulse));
            } else {
              throwWrongLine(type, lineKind);
            }
            break;
          }
          case ElementType::TriggerGate: {
            auto gate = triggerGate(object);
            if constexpr (lineKind == ElementType::TriggerOutputLine) {
              result.second.emplace_back(std::move(gate));
            } else {
              throwWrongLine(type, lineKind);
            }
            break;
          }
          case ElementType::Measurement:
            // Here the kind is tested first, since measurement() needs a MeasurementId and the
            // other lines have none to give.
            if constexpr (lineKind == ElementType::MeasurementLine) {
              result.second.emplace_back(measurement(object, id));
            } else {
              throwWithLocation(VXIOException(
                  fmt::format("Signal line id '{}' has an unexpected type.", ir::toString(ir::SignalLineId(id)))));
            }
            break;
          default:
            // Commands on lines carry no parameters of their own; they are refused like any other stranger.
            throwWrongLine(type, lineKind);
        }
      });
    }
    return result;
  }

  const ElementsParams& params_;
  // Changed in place by the tokens and passed by address to the parameter tables, so it has to be
  // the same string throughout one read.
  std::string pointer_;
  std::vector<std::string>* warnings_;
  size_t nesting_ = 0;
  size_t elements_ = 0;
};

// Writes a tree back, bounding the recursion as the reader does.
class Writer {
 public:
  explicit Writer(const ElementsParams& params) : params_(params) {}

  boost::json::value block(const Block& block) {
    const NestingGuard guard(nesting_);
    boost::json::object object = typed(ElementType::Block, *params_.get<Block>(), block);
    // Arrays and objects of one writer use the same storage, which lets Boost.JSON move them into
    // their parent; with different storage it would copy them.
    boost::json::array sequence(storage_);
    sequence.reserve(block.sequence.size());
    for (const auto& element : block.sequence) {
      std::visit(
          [&](const auto& child) {
            using C = std::decay_t<decltype(child)>;
            if constexpr (std::is_same_v<C, Block>) {
              sequence.emplace_back(this->block(child));
            } else if constexpr (std::is_same_v<C, Section>) {
              sequence.emplace_back(section(child));
            } else if constexpr (std::is_same_v<C, SweepDelay>) {
              sequence.emplace_back(typed(ElementType::SweepDelay));
            } else {
              sequence.emplace_back(typed(ElementType::SetSweepParameter));
            }
          },
          element);
    }
    object.emplace("sequence", std::move(sequence));
    return object;
  }

  boost::json::value section(const Section& section) {
    const NestingGuard guard(nesting_);
    boost::json::object object = typed(ElementType::Section, *params_.get<Section>(), section);
    // Exactly one of the two keys is written, even when the content is empty, because the reader
    // tells the forms apart by "signals" and otherwise requires "sections".
    if (const auto* rows = std::get_if<Section::Rows>(&section.content)) {
      boost::json::array written(storage_);
      for (const auto& row : *rows) {
        boost::json::array sections(storage_);
        for (const auto& item : row) sections.emplace_back(this->section(item));
        written.emplace_back(std::move(sections));
      }
      object.emplace("sections", std::move(written));
    } else {
      object.emplace("signals", lines(std::get<Section::Lines>(section.content)));
    }
    return object;
  }

  boost::json::value pulse(const SectionElement<ir::Pulse>& pulse) {
    return typed(ElementType::Pulse, *params_.get<SectionElement<ir::Pulse>>(), pulse);
  }
  boost::json::value triggerGate(const SectionElement<ir::TriggerGate>& gate) {
    return typed(ElementType::TriggerGate, *params_.get<SectionElement<ir::TriggerGate>>(), gate);
  }
  boost::json::value measurement(const SectionElement<ir::Measurement>& measurement) {
    // The writer does not know the line; the line id is never written anyway.
    auto& element = const_cast<SectionElement<ir::Measurement>&>(measurement);
    const MeasurementWithSignalLine bound{ir::MeasurementId{ir::MeasurementType::Scope, ir::LineIndex(0)}, element};
    return typed(ElementType::Measurement, *params_.get<MeasurementWithSignalLine>(), bound);
  }

 private:

  // An object whose first member is "type", with room for `members` more (at most a few: the pulse's table
  // names all shapes' parameters, a pulse writes those of one).
  boost::json::object typed(ElementType type, size_t members = 0) {
    boost::json::object object(storage_);
    // Room for "type" plus at most 7 more. A table of 2 getters asks for 3 members and reserves 4;
    // one of 20 asks for 21 and reserves 8. It is only a reservation, so an object with more
    // members still grows.
    object.reserve(1 + std::min<size_t>(members, 7));
    object.emplace("type", toString(type));
    return object;
  }
  // The same, followed by the element's parameters (and room for its content).
  template <class E>
  boost::json::object typed(ElementType type, const ElementParams<E>& table, const E& element) {
    boost::json::object object = typed(type, table.getters().size() + 1);
    table.get(element, object);
    return object;
  }

  boost::json::object lines(const Section::Lines& lines) {
    boost::json::object object(storage_);
    for (const auto& line : lines) {
      std::visit(
          [&](const auto& l) {
            // A line without elements is left out, so it does not come back when the text is read
            // again.
            if (l.second.empty()) return;
            std::string key = ir::toString(ir::SignalLineId(l.first));
            // The tree holds lines as a list, which may contain one id twice. The first line with
            // elements takes the key.
            if (object.contains(key)) return;
            boost::json::array elements(storage_);
            elements.reserve(l.second.size());
            for (const auto& element : l.second) {
              // Overload resolution picks the element() below that fits the variant's alternative;
              // a new alternative needs an overload there.
              elements.emplace_back(std::visit([&](const auto& e) { return this->element(e); }, element));
            }
            object.emplace(key, std::move(elements));
          },
          line);
    }
    return object;
  }

  boost::json::value element(const ir::Delay& delay) {
    return typed(ElementType::Delay, *params_.get<ir::Delay>(), delay);
  }
  // Only the type is written for a command, none of its parameters.
  boost::json::value element(const SectionElement<ir::Command>&) { return typed(ElementType::Command); }
  boost::json::value element(const SectionElement<ir::Pulse>& e) { return pulse(e); }
  boost::json::value element(const SectionElement<ir::TriggerGate>& e) { return triggerGate(e); }
  boost::json::value element(const SectionElement<ir::Measurement>& e) { return measurement(e); }

  const ElementsParams& params_;
  boost::json::storage_ptr storage_;
  size_t nesting_ = 0;
};

}  // namespace

// Builds every table once from the same timing, so one instance can serve many documents and both
// directions. The initialisers use the argument rather than timing_, which keeps them independent
// of the members' order.
ElementsParams::ElementsParams(const TimingInterface& timing)
    : timing_(timing),
      block_(makeBlockParams(timing)),
      section_(makeSectionParams(timing)),
      signalGeneratorLine_(makeSignalGeneratorLineParams(timing)),
      triggerOutputLine_(makeTriggerOutputLineParams(timing)),
      measurementLine_(makeMeasurementLineParams(timing)),
      delay_(makeDelayParams(timing)),
      pulse_(makePulseParams(timing)),
      triggerGate_(makeTriggerGateParams(timing)),
      measurement_(makeMeasurementParams(timing)) {}

// `pointer` is the place of `json` in a larger document: with "/a", the first child is read at
// "/a/sequence/0".
Block readBlockTree(const boost::json::value& json, const ElementsParams& params, std::string_view pointer,
                    std::vector<std::string>* warnings) {
  return Reader(params, pointer, warnings).block(json);
}

Block TimlineJsonTrait<Block>::fromJson(const boost::json::value& json, const ElementsParams& params) {
  // Passes no list for warnings, so dropped points go unreported on this path; callers that want
  // them use readBlockTree.
  return readBlockTree(json, params, "");
}

boost::json::value TimlineJsonTrait<Block>::toJson(const Block& block, const ElementsParams& params) {
  return Writer(params).block(block);
}

Section TimlineJsonTrait<Section>::fromJson(const boost::json::value& json, const ElementsParams& params) {
  // Pointers are relative to this section, and the element limit applies to it alone.
  return Reader(params, "").section(json);
}

boost::json::value TimlineJsonTrait<Section>::toJson(const Section& section, const ElementsParams& params) {
  return Writer(params).section(section);
}

SectionElement<ir::Pulse> TimlineJsonTrait<SectionElement<ir::Pulse>>::fromJson(const boost::json::value& json,
                                                                                const ElementsParams& params) {
  // Unlike block() and section(), the reader's pulse() has no readAt of its own, so it is added
  // here and also covers a value that is not an object. Trigger gates and measurements below need
  // the same.
  return readAt("", [&] { return Reader(params, "").pulse(json.as_object()); });
}

boost::json::value TimlineJsonTrait<SectionElement<ir::Pulse>>::toJson(const SectionElement<ir::Pulse>& pulse,
                                                                       const ElementsParams& params) {
  return Writer(params).pulse(pulse);
}

SectionElement<ir::TriggerGate> TimlineJsonTrait<SectionElement<ir::TriggerGate>>::fromJson(
    const boost::json::value& json, const ElementsParams& params) {
  return readAt("", [&] { return Reader(params, "").triggerGate(json.as_object()); });
}

boost::json::value TimlineJsonTrait<SectionElement<ir::TriggerGate>>::toJson(
    const SectionElement<ir::TriggerGate>& gate, const ElementsParams& params) {
  return Writer(params).triggerGate(gate);
}

// The caller supplies the line, because in a document it is the key of the enclosing "signals"
// object and not a member of the measurement.
SectionElement<ir::Measurement> TimlineJsonTrait<SectionElement<ir::Measurement>>::fromJson(
    const boost::json::value& json, const ElementsParams& params, ir::MeasurementId line) {
  return readAt("", [&] { return Reader(params, "").measurement(json.as_object(), line); });
}

boost::json::value TimlineJsonTrait<SectionElement<ir::Measurement>>::toJson(
    const SectionElement<ir::Measurement>& measurement, const ElementsParams& params) {
  return Writer(params).measurement(measurement);
}

}  // namespace oxmira::timelinelib::block_tree
