// What the per-owner lookup (yhrget) answers.
#pragma once

#include <cstdint>

// What the per-owner lookup answers: three words, the third the where_session.
struct owner_resource {
  void* word0;
  void* word1;
  void* session;
};

constexpr std::int32_t OWNER_WHERE_SESSION = 27;
