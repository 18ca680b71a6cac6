/*
 * Turns refused schema operations into text for people. Each message() visits its variant with one
 * overload per alternative, so an alternative added without a text fails to compile. The message
 * for unsupported columns builds on UnsupportedColumn::to_string, which in turn takes its reason
 * word from unsupported_reason_text. Names, paths and cubing texts given by the caller pass
 * through shown() before they are printed.
 */
#include "kvex/schema/schema_error.hpp"

#include <fmt/format.h>

#include "kvex/error/utf8.hpp"
#include "kvex/util/overloaded.hpp"

namespace kvex {

std::string SchemaError::message() const {
  return std::visit(Overloaded{
                        [](const BucketSizeNotMultiple4K& e) {
                          return fmt::format("Bucket size not a multiple of 4096: {}", e.size);
                        },
                        [](const InvalidCubef& e) { return "Invalid cubing function: " + shown(e.text); },
                        [](const WrongNumWeights&) { return std::string("Wrong number of weights"); },
                        [](const NegativeWeight& e) { return fmt::format("Negative weight for column {}", e.index); },
                    },
                    value);
}

std::string_view unsupported_reason_text(UnsupportedReason r) {
  switch (r) {
    case UnsupportedReason::Boolean: return "boolean";
    case UnsupportedReason::Nullable: return "nullable";
    case UnsupportedReason::VariableLength: return "variable-length";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler can
  // warn when a new reason lacks its case.
  return "?";
}

std::string UnsupportedColumn::to_string() const {
  // The index is stored from 0 and printed from 1: index 0 reads "col 1: ...".
  return fmt::format("col {}: {} {} => reason: {}", index + 1, shown(name), type.to_string(),
                     unsupported_reason_text(reason));
}

std::string SchemaFileError::message() const {
  return std::visit(Overloaded{
                        [](const InvalidFile& e) { return "Invalid schema file: " + shown(e.path); },
                        [](const InconvertibleSchema&) { return std::string("Inconvertible original schema"); },
                        [](const UnparsableJson&) { return std::string("Unparsable JSON string"); },
                        [](const UnsupportedColumns& e) {
                          std::string out = "Unsupported column types for KVEX tables: ";
                          for (std::size_t i = 0; i < e.columns.size(); ++i) {
                            // The separator goes before each column but the first, so one column
                            // gets no comma.
                            if (i) out += ", ";
                            out += e.columns[i].to_string();
                          }
                          return out;
                        },
                    },
                    value);
}

}  // namespace kvex
