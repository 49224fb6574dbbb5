/*
 * Collects raw bytes in a buffer, cuts complete sentences out of it and keeps the parsed records
 * in a linked first-in, first-out queue. nmea_parser_push feeds chunks to pushChunk, which passes
 * candidates with a valid checksum to queueCandidate; nmea_parse then pops and merges what is
 * queued. Init must come first, since the other calls expect an allocated buffer. Bytes of an
 * unfinished sentence wait there for the next push.
 */
#include "nmea/src/parser.h"

#include <cstdlib>
#include <cstring>

#include "nmea/src/config.h"
#include "nmea/src/context.h"
#include "nmea/src/parse.h"

// A queue node; it owns its malloc'ed record until a pop hands that over or frees it.
struct nmea_queue_entry {
  nmea_kind kind;
  void* pack;
  nmea_queue_entry* next;
};

namespace {

// Parses one candidate into a queue entry; false only when out of memory.
bool queueCandidate(nmea_parser* parser, const char* bytes, int length, int* queued) {
  const nmea_kind kind = nmea_pack_type(bytes, length);
  // Unrecognised and rejected sentences count as handled, so they return true and the feeding goes
  // on.
  if (kind == NMEA_KIND_NONE) return true;
  void* pack = std::malloc(nmea_pack_size(kind));
  if (pack == nullptr) return false;
  if (!nmea_parse_pack(kind, bytes, length, pack)) {
    std::free(pack);
    return true;
  }
  auto* entry = static_cast<nmea_queue_entry*>(std::malloc(sizeof(nmea_queue_entry)));
  if (entry == nullptr) {
    std::free(pack);
    return false;
  }
  entry->kind = kind;
  entry->pack = pack;
  entry->next = nullptr;
  // head and tail are either both null or both set, so a null tail means an empty queue.
  if (parser->tail != nullptr)
    parser->tail->next = entry;
  else
    parser->head = entry;
  parser->tail = entry;
  ++*queued;
  return true;
}

// One chunk of at most the buffer size; false when memory ran out, which ends
// the feeding of the whole piece.
bool pushChunk(nmea_parser* parser, const char* bytes, int length, int* queued) {
  // A buffer that would fill up holds no sentence worth keeping: start over.
  if (parser->buffer_used + length >= parser->buffer_size) parser->buffer_used = 0;
  // The copy fits: either used + length is below the size, or used is 0 and the chunk is no larger
  // than the buffer.
  char* buffer = reinterpret_cast<char*>(parser->buffer);
  std::memcpy(buffer + parser->buffer_used, bytes, static_cast<size_t>(length));
  parser->buffer_used += length;

  int pos = 0;
  for (;;) {
    int crc = -1;
    const int candidate = nmea_find_tail(buffer + pos, parser->buffer_used - pos, &crc);
    if (candidate == 0) break;
    if (crc >= 0 && !queueCandidate(parser, buffer + pos, candidate, queued)) {
      nmea_error("Insufficient memory!");
      return false;
    }
    // A candidate with a bad checksum is stepped over as well, or the loop would find it again.
    pos += candidate;
  }
  if (pos > 0) {
    // With 100 bytes used and 60 consumed, the last 40 move to the front; the ranges may overlap,
    // hence memmove.
    std::memmove(buffer, buffer + pos, static_cast<size_t>(parser->buffer_used - pos));
    parser->buffer_used -= pos;
  }
  return true;
}

nmea_queue_entry* unlinkHead(nmea_parser* parser) {
  nmea_queue_entry* entry = parser->head;
  if (entry == nullptr) return nullptr;
  parser->head = entry->next;
  // Without this, the next append would write through a freed entry.
  if (parser->head == nullptr) parser->tail = nullptr;
  return entry;
}

}  // namespace

extern "C" {

int nmea_parser_init(nmea_parser* parser) {
  NMEA_ASSERT(parser);
  int size = nmea_get_property()->parse_buffer_size;
  if (size < NMEA_PARSE_BUFFER_MIN) size = NMEA_PARSE_BUFFER_MIN;
  std::memset(parser, 0, sizeof *parser);
  parser->buffer = static_cast<unsigned char*>(std::malloc(static_cast<size_t>(size)));
  if (parser->buffer == nullptr) {
    nmea_error("Insufficient memory!");
    return 0;
  }
  parser->buffer_size = size;
  return 1;
}

int nmea_parser_destroy(nmea_parser* parser) {
  NMEA_ASSERT(parser && parser->buffer);
  // Must run before the memset, which would lose the only pointers to the entries.
  nmea_parser_queue_clear(parser);
  std::free(parser->buffer);
  std::memset(parser, 0, sizeof *parser);
  return 1;
}

int nmea_parser_push(nmea_parser* parser, const char* bytes, int length) {
  NMEA_ASSERT(parser && parser->buffer);
  NMEA_ASSERT(bytes || length <= 0);
  int queued = 0;
  for (int done = 0; done < length;) {
    int chunk = length - done;
    if (chunk > parser->buffer_size) chunk = parser->buffer_size;
    if (!pushChunk(parser, bytes + done, chunk, &queued)) break;
    done += chunk;
  }
  return queued;
}

int nmea_parse(nmea_parser* parser, const char* bytes, int length, nmea_info* info) {
  NMEA_ASSERT(parser && parser->buffer);
  NMEA_ASSERT(info);
  // Sentences left from earlier pushes are merged too, so the result can exceed what this call
  // queued.
  nmea_parser_push(parser, bytes, length);
  int merged = 0;
  void* pack = nullptr;
  for (nmea_kind kind; (kind = nmea_parser_pop(parser, &pack)) != NMEA_KIND_NONE;) {
    nmea_merge_pack(kind, pack, info);
    std::free(pack);
    ++merged;
  }
  return merged;
}

nmea_kind nmea_parser_top(const nmea_parser* parser) {
  NMEA_ASSERT(parser && parser->buffer);
  return parser->head != nullptr ? parser->head->kind : NMEA_KIND_NONE;
}

nmea_kind nmea_parser_peek(const nmea_parser* parser, void** pack) {
  NMEA_ASSERT(parser && parser->buffer);
  if (parser->head == nullptr) return NMEA_KIND_NONE;
  // The queue still owns this record, so the caller must not free it.
  if (pack != nullptr) *pack = parser->head->pack;
  return parser->head->kind;
}

nmea_kind nmea_parser_pop(nmea_parser* parser, void** pack) {
  NMEA_ASSERT(parser && parser->buffer);
  nmea_queue_entry* entry = unlinkHead(parser);
  if (entry == nullptr) return NMEA_KIND_NONE;
  const nmea_kind kind = entry->kind;
  if (pack != nullptr)
    *pack = entry->pack;
  else
    std::free(entry->pack);
  std::free(entry);
  return kind;
}

nmea_kind nmea_parser_drop(nmea_parser* parser) {
  NMEA_ASSERT(parser && parser->buffer);
  return nmea_parser_pop(parser, nullptr);
}

int nmea_parser_queue_clear(nmea_parser* parser) {
  NMEA_ASSERT(parser && parser->buffer);
  while (nmea_parser_drop(parser) != NMEA_KIND_NONE) {
  }
  return 1;
}

int nmea_parser_buff_clear(nmea_parser* parser) {
  NMEA_ASSERT(parser && parser->buffer);
  // Only the unfinished bytes go; queued records stay.
  parser->buffer_used = 0;
  return 1;
}

}  // extern "C"
