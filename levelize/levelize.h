// Levelization of a design for the current BY group, its release, the observation status and
// design row, and the column level tables.
#pragma once

#include <cstdint>

#include "levelize/run_context.h"

namespace qrv {

// ObsStatus bits.
inline constexpr std::uint32_t kBadWeight = 0x01;
inline constexpr std::uint32_t kDesignMissing = 0x02;
inline constexpr std::uint32_t kResponseMissing = 0x04;
inline constexpr std::uint32_t kLevelNotFound = 0x08;
inline constexpr std::uint32_t kContMissing = 0x10;
inline constexpr std::uint32_t kNotInDesign = 0x20;
inline constexpr std::uint32_t kKeptEmpty = 0x40;

// Results of zlevrgi.
inline constexpr int kLevOk = 0;
inline constexpr int kLevNoData = 1;       // a CLASS variable without levels, or no continuous value
inline constexpr int kLevRefMissing = 2;   // REF= value not among the levels (message written): end the step with 3000
inline constexpr int kLevEftFailed = 6;

// zlevtrm flag bits.
inline constexpr int kTrmColumns = 1;
inline constexpr int kTrmBuffers = 2;
inline constexpr int kTrmCallbacks = 4;
inline constexpr int kTrmFit = 8;
inline constexpr int kTrmReadVectors = 0x10;
inline constexpr int kTrmLevelPool = 0x20;
inline constexpr int kTrmThreads = 0x40;

int zlevrgi(LevRunContext* run);
int zlevtrm(LevRunContext* run, int flags);
// Column count of one effect from the current level counts.
int zlevedf(const LevContext* design, int effect);

std::uint32_t zlevrgd(LevRunContext* run, double* y, double* w, double* f);
void zlevrgx(LevRunContext* run, const double* values, const std::int32_t* levels, double* row);
std::int32_t zlevwel(const EffectRec* effect, const std::int32_t* levels);
int FitGetY(LevRunContext* run, double* y);
int FitGetW(LevRunContext* run, double* w);
// Lexicographic order of the nbytes/4 signed int32 at `offset` in two nodes.
int levelKeyCompare(const void* a, const void* b, int nbytes, int offset);

int zlevLevelsAll(LevRunContext* run, int count, const std::int32_t* list);

// Worker-thread entry points of the threaded passes; these bodies decline, so every pass runs
// on the calling thread.
int zlevrinit(LevRunContext* run, LevState* state);
int ThreadInit(LevRunContext* run);
void CleanupEThreads(LevRunContext* run);

}  // namespace qrv
