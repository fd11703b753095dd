// Module start records: the image-information record that mcn_main returns to
// the host, the program control node that names the module's entry, and the
// class request that the host hands to the kivqis entry.
#pragma once

#include <cstdint>

#include "host/types.h"

// Module entry: operation 0 registers the module's routine table; kivqis
// answers any other operation as a class request.
using module_entry = status_t(std::int32_t operation, void* request);

struct program_control_node {
  std::uint32_t marker;       // 0xFFFF0000
  std::uint32_t word4;        // 0x400
  std::uint32_t word8;        // 0x400
  char module_name[8];        // lower case, blank-filled
  std::uint32_t word20;       // per module
  module_entry* entry;
  std::uint32_t word28;       // per module
  std::uint32_t word32;       // 0x25D3
  std::uint32_t word36;       // per module
  std::uint32_t word40;       // 15
};

struct image_information {
  char magic_text[24];        // "KIV_Image_Information=" and two NULs
  std::uint32_t record_magic; // IMAGE_MAGIC
  std::uint32_t version;      // 8
  char release[6];            // "M.mm", NUL-filled
  char build_id[20];
  char build_date[26];        // "Mmm dd yyyy", NUL-filled
  const program_control_node* const* pcns;  // node list ended by 0
  const char* banner;
  char level[4];              // "001"
};

constexpr std::uint32_t IMAGE_MAGIC = 0xB0BDEBED;
constexpr char IMAGE_MAGIC_TEXT[] = "KIV_Image_Information=";

using mcn_main_routine = const image_information*(host_control_block* gcb, void* module_handle);

// The host object system's request for one class (family, class) pair.
struct class_request {
  void* class_handle;        // word 0: zero until the class is declared
  void* object_root;         // word 2
  const char* class_name;    // word 4
  std::int32_t class_length; // word 5
  const char* family_name;   // word 9
  std::int32_t family_length;// word 10
  std::uint32_t word12;      // completed by the class-definition routine
  void* word13;              // completed by the class-definition routine (a task)
};
