// Module start shared by every host module. Each module's start source holds
// its program control node, node list and image-information record, built
// with make_pcn and make_image, and a mcn_main that calls module_start.
#pragma once

#include "host/module.h"
#include "host/stub.h"

#define KIV_EXPORT extern "C" __attribute__((visibility("default")))

namespace kiv {

// Module connect hook; does nothing.
void himodcn();

// Stores the host control block and module handle, publishes the kernel
// handle and returns the module's image-information record.
const image_information* module_start(host_control_block* gcb, void* module_handle,
                                      const image_information* image);

constexpr program_control_node make_pcn(const char (&name)[9], module_entry* entry, std::uint32_t word20,
                                        std::uint32_t word28, std::uint32_t word36) {
  program_control_node n{};
  n.marker = 0xFFFF0000u;
  n.word4 = 0x400;
  n.word8 = 0x400;
  for (int i = 0; i < 8; ++i) n.module_name[i] = name[i];
  n.word20 = word20;
  n.entry = entry;
  n.word28 = word28;
  n.word32 = 0x25D3;
  n.word36 = word36;
  n.word40 = 15;
  return n;
}

// build_date: "Mmm dd yyyy" (11 characters).
constexpr image_information make_image(const program_control_node* const* pcns, const char* banner,
                                       const char* build_date) {
  image_information m{};
  for (int i = 0; i < 22; ++i) m.magic_text[i] = IMAGE_MAGIC_TEXT[i];
  m.record_magic = IMAGE_MAGIC;
  m.version = 8;
  const char release[] = "1.00";
  for (int i = 0; i < 4; ++i) m.release[i] = release[i];
  const char build[] = "kiv-1.0";
  for (int i = 0; build[i] != 0; ++i) m.build_id[i] = build[i];
  for (int i = 0; i < 11 && build_date[i] != 0; ++i) m.build_date[i] = build_date[i];
  m.pcns = pcns;
  m.banner = banner;
  m.level[0] = '0';
  m.level[1] = '0';
  m.level[2] = '1';
  return m;
}

}  // namespace kiv
