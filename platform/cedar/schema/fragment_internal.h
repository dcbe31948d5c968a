// Steps on schema fragments shared by the files of this folder; not for use
// outside it.
#pragma once

#include <optional>
#include <string_view>

#include "platform/cedar/schema/fragment.h"

namespace cedar {

// True for a Record without attributes that allows no others: the empty
// shape or context that the JSON form leaves out.
bool is_empty_record(const SchemaType& type);

// Whether the unqualified name is one of the extension types Cedar declares.
bool is_extension_type_name(std::string_view name);

// The refusal of the first extension type in `type` that Cedar does not
// declare (the JSON form may name any), looking depth first with attributes
// in the order of their names; common-type references are not followed.
std::optional<SchemaError> unknown_extension_type(const SchemaType& type);

}  // namespace cedar
