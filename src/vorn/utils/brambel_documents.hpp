// The groups of a set-configuration document ({"list": [group, ...]}, each
// group {"name", "type", "values", "ssh"}): finding one and making one.
#pragma once

#include <string>
#include <string_view>

#include "vorn/base/json.hpp"

// Everything declared below is part of the library's interface.
#pragma GCC visibility push(default)

namespace vorn::utils {

// The document's "list" array; an Error when the document is not an object
// with one.
Json& group_list(Json& document, const std::string& path);

// Whether `group` is called `name`. Every group that such a walk passes
// must be an object with a "name" (an Error otherwise); a name that is not
// a text matches nothing.
bool group_named(const Json& group, std::string_view name, const std::string& path);

// The first group called `name` in a walk that checks each group passed
// with group_named; nullptr when there is none.
Json* first_group_named(Json& list, std::string_view name, const std::string& path);

// The first object in `list` whose "name" is the text `name`, passing over
// anything else; nullptr when there is none.
Json* find_group(Json& list, std::string_view name);

// The group's "values" array once it is known to be there; an Error naming
// the group otherwise.
Json& values_array(Json& group, std::string_view name, const std::string& path);

// A new group as this system writes it: a "hash:net" set with one member and
// no opened port.
Json new_group(const std::string& name, const std::string& value);

}  // namespace vorn::utils

#pragma GCC visibility pop
