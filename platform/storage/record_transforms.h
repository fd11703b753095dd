// The stand-in storage engine's record transform: a keyed, reversible byte
// code that a member takes as an option. Header records of a transformed
// member are stored in their encoded form, framed by the transform's own
// widths (an 8-byte prefix whose first 4 bytes are the encoded type word,
// the encoded record, 8 zero bytes), and header-extension pages keep a
// 16-byte overhead per slot with the free area starting at offset 48.
//
// Encoding adds, byte by byte, a key stream that depends on the member's
// key and on the byte's position in the stored record; decoding subtracts
// it. So a type word can be decoded on its own (positions 0 to 3) and a
// record decoded without its frame (positions from the prefix width on).
//
// Kinds of yzrtran (transform_request +0x14):
//   32   release the open's key: its output buffers are given back
//   68   decode input bytes (positions from 0): a type word, a directory
//   72   encode input bytes (positions from 0): records, index keys
//   136  encode the open's private copy of a header page (input) into the
//        page buffer (output), length bytes: the page header (24 bytes)
//        stays plain with flags B PAGE_ENCODED set, the bytes after it are
//        encoded by position in the page
//   260  decode a stored header record: the frame is taken off, the
//        record decoded; output length = input length - prefix - suffix
//   264  encode a record as a stored header record of the type of the
//        open's last header-record add; the output length goes to +0x18
// Output lies in a buffer of the open (one per kind), valid until the next
// request of the same kind on the same open. Members without the stand-in
// transform are not transformed: output 0, status 0.
//
// The member header page keeps the key (16-bit, 0: none) at offset 46.
//
// Private page copies: an open given them (use_private_page_copies) works
// on a copy of each header page it pins. The host's transformed copy of a
// header-extension page of such an open's file (page record +0x48) is the
// page decoded (a page never encoded is its own view); the open copies it
// into its private buffer, changes the copy, and writes it back with kind
// 136, so the file holds the page encoded.
//
// Names of the member's name store added while the member is transformed
// are stored encoded by position in the name; yzstmps gives them back
// readable.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/record_blocks.h"
#include "host/types.h"

namespace platform {

struct member_open;

// The descriptor widths of the stand-in transform.
constexpr std::int32_t TRANSFORM_SLOT_OVERHEAD = 16;
constexpr std::int32_t TRANSFORM_PREFIX = 8;
constexpr std::int32_t TRANSFORM_SUFFIX = 8;
constexpr std::int32_t TRANSFORM_FIRST_FREE = 48;
constexpr std::uint32_t TRANSFORM_KEY_OFFSET = 46;

// Gives the member of open m the transform keyed by key (1 to 65535); the
// member header keeps it. Answers RS_NOT_SUPPORTED for key 0 or a member
// that already has records or header records in another form.
status_t attach_record_transform(member_open* m, std::uint32_t key);
// The transform's key of a member (0: none).
std::uint32_t record_transform_key(const ::host::member_shared_block& s);

// yzrtran's work for the stand-in engine.
status_t run_record_transform(::host::transform_request* r);

// Gives the open of a transformed member private copies of the header pages
// it pins (handle page mode PM_PRIVATE_COPY, the private buffer of its
// header-record state, the handle's transform key); RS_NOT_SUPPORTED for a
// member without the transform. stop_private_page_copies ends it before
// the open is closed.
status_t use_private_page_copies(member_open* m);
void stop_private_page_copies(member_open* m);

// Encodes the n bytes of a name stored for the member (in place); decodes a
// stored name into out.
void encode_name(const ::host::member_shared_block& s, std::uint8_t* bytes, std::size_t n);
void decode_name(const ::host::member_shared_block& s, const std::uint8_t* in, std::uint8_t* out, std::size_t n);

// The member header's transform key: written with the header, read back.
void store_transform_key(const ::host::member_shared_block& s, std::uint8_t* header_page);
void load_transform_key(::host::member_shared_block& s, const std::uint8_t* header_page);

}  // namespace platform
