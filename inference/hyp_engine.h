// The row-reduction and orthogonalisation engine of Type 3 hypothesis rows. It works on the rows
// of a p x p Hermite form (row k belongs to design column k) and their active flags, and learns
// the model through callbacks: columns and effects, the no-intercept option and containment.
#pragma once

#include <cstdint>

#include "runtime/puddle.h"

namespace qrv {

struct EffectRec;
struct LevContext;
struct HypRowSource;

struct HypEffectEntry {
  // which = 1: the effect's first design column; 0: its number of columns; else 0.
  std::int64_t (*numberOf)(const HypEffectEntry* entry, std::int32_t which);
  const char* (*name)(const HypEffectEntry* entry);
  const EffectRec* effect;
};

struct OrthoItem;

// Worker threads of the orthogonalisation; present only when the system options allow more than
// one thread.
struct HypThreads {
  Puddle puddle;
  std::int32_t threads = 1;
  std::int32_t minRows = 300;
  std::int16_t force = 0;
  bool running = false;
  // The current pivot, read-only while a batch runs.
  double tolerance = 0;
  double norm = 0;
  const double* pivot = nullptr;
  double** rows = nullptr;
  std::int64_t p = 0;
  std::int32_t* active = nullptr;  // indices of the rows still active
  OrthoItem* items = nullptr;
};

struct OrthoItem {
  std::int32_t first = 0, end = 0;
  HypThreads* shared = nullptr;
};

struct HypRowSource {
  std::int32_t* (*hActive)(const HypRowSource* src);
  double (*hZeta)(const HypRowSource* src);
  void* request;
  double** rows;  // row k = H + k * p
  HypEffectEntry* effects;
  std::int64_t (*modNumberOf)(const HypRowSource* src, std::int32_t which);  // 1 columns, 0 effects
  std::int32_t (*modOption)(const HypRowSource* src, std::int32_t option);   // 2: NOINT
  std::int32_t (*modEffCompare)(const HypRowSource* src, std::int32_t i, std::int32_t j);
  const LevContext* design;
  HypThreads* threads;
};

// Operation 0 reduces the rows for effect F, 3 orthogonalises F's rows against the other active
// rows; any other operation does nothing. Returns src.
HypRowSource* zss(std::int32_t operation, HypRowSource* src, std::int32_t effect);

}  // namespace qrv
