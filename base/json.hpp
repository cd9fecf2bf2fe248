#pragma once
// nlohmann::json, with its non-template code compiled once (base/json.cpp) instead of in
// every source that uses it. Include this instead of <nlohmann/json.hpp>.
#include <nlohmann/json.hpp>
#include <string>

// The class templates' members are still there to inline; only their out-of-line copies
// come from base/json.cpp.
#define OD_JSON_CLASSES(X)                                                                  \
  X(nlohmann::basic_json<>)                                                                 \
  X(nlohmann::detail::iter_impl<const nlohmann::json>)                                      \
  X(nlohmann::detail::serializer<nlohmann::json>)                                           \
  X(nlohmann::detail::json_sax_dom_parser<nlohmann::json>)                                  \
  X(nlohmann::detail::json_sax_dom_callback_parser<nlohmann::json>)                         \
  X(nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>) \
  X(nlohmann::detail::parser<nlohmann::json, nlohmann::detail::iterator_input_adapter<const char*>>) \
  X(nlohmann::detail::lexer<nlohmann::json,                                                 \
                            nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>) \
  X(nlohmann::detail::parser<nlohmann::json,                                                \
                             nlohmann::detail::iterator_input_adapter<std::string::const_iterator>>)

#ifndef OD_JSON_INSTANTIATE
#define OD_JSON_EXTERN(...) extern template class __VA_ARGS__;
OD_JSON_CLASSES(OD_JSON_EXTERN)
#undef OD_JSON_EXTERN
#endif
