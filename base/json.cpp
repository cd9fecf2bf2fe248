// The one copy of nlohmann::json's non-template code that base/json.hpp promises.
#define OD_JSON_INSTANTIATE
#include "base/json.hpp"

#define OD_JSON_DEFINE(...) template class __VA_ARGS__;
OD_JSON_CLASSES(OD_JSON_DEFINE)
