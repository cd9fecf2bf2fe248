// The two trained person models, converted at build time, in the program's read-only data.
#include "media/bgeffect/blob/person_models_blob.hpp"

// Each .incbin pulls a whole file in between two labels; the macros must expand to string literals
// with the file paths. .previous returns to the section in use before, or whatever follows would
// land in the read-only one.
__asm__(".section .rodata.od_person_models,\"a\",@progbits\n"
        ".balign 64\n"
        "od_person_general_begin:\n"
        ".incbin \"" OD_PERSON_GENERAL "\"\n"
        "od_person_general_end:\n"
        ".balign 64\n"
        "od_person_landscape_begin:\n"
        ".incbin \"" OD_PERSON_LANDSCAPE "\"\n"
        "od_person_landscape_end:\n"
        ".previous\n");

extern "C" const unsigned char od_person_general_begin[];
extern "C" const unsigned char od_person_general_end[];
extern "C" const unsigned char od_person_landscape_begin[];
extern "C" const unsigned char od_person_landscape_end[];

namespace bgeffect::net {

// The size is the distance between the two labels. Each call copies the whole model into a new
// vector.
std::vector<uint8_t> builtin_model_file(ModelKind kind) {
  if (kind == ModelKind::Landscape) return {od_person_landscape_begin, od_person_landscape_end};
  return {od_person_general_begin, od_person_general_end};
}

}  // namespace bgeffect::net
