#pragma once
// GTE transforms between two draws, for in-between pictures. A camera or object transform is a rotation of
// nine signed 4.12 elements packed into five words and a translation of three signed 32-bit values, in the
// GTE's control registers or in guest words of the same layout. Blending the elements one by one shears
// and shrinks the picture in between, so rotations are blended as rotations, scaled rows keep the newer
// scale, and the viewpoint moves on a straight line while the view turns. Element-wise blending remains
// only for input whose rotation blend is not defined.
//
// Pure functions, except the control-register block read and write, which act on the emulation thread's
// GTE.
#include "psx/cpu/emu/gte.h"

#include <array>
#include <cstdint>

namespace psx::present {

// Word 0: (0,0) low, (0,1) high; word 1: (0,2), (1,0); word 2: (1,1), (1,2); word 3: (2,0), (2,1);
// word 4: (2,2) low.
using RotationWords = std::array<std::uint32_t, 5>;
using GteControlBlock = std::array<std::uint32_t, 32>;
using Matrix3 = std::array<std::array<double, 3>, 3>;

struct ViewTransform {
    RotationWords rotation{};
    std::array<std::int32_t, 3> translation{};
};

GteControlBlock readGteControl(const psx::cpu::Gte& gte);
// Writes control registers 0 to 30; the flag register (31) keeps its value.
void writeGteControl(psx::cpu::Gte& gte, const GteControlBlock& block);

Matrix3 decodeRotation(const RotationWords& words);
// Each element rounded to 4.12 (halves away from zero) and clamped to 16 bits; word 4 sign-extended.
RotationWords encodeRotation(const Matrix3& m);
// Each 16-bit half blended on its own, rounded to nearest (ties to even); word 4's upper half too.
RotationWords elementsBetween(const RotationWords& before, const RotationWords& after, float t);

RotationWords rotationBetween(const RotationWords& before, const RotationWords& after, float t);
// For rows that carry a scale: the rotation is blended and each row takes the newer row's length. At
// t <= 0 the older words come back as they are; a zero row, or a pair with no rotation blend, is blended
// element by element.
RotationWords scaledRowsBetween(const RotationWords& before, const RotationWords& after, float t);
// The translation whose viewpoint lies on the straight line between the two views' viewpoints, under the
// blended rotation; exact at t = 0 and t = 1. A component past the signed 32-bit range saturates.
std::array<std::int32_t, 3> viewTranslationBetween(const ViewTransform& before, const ViewTransform& after,
                                                   const RotationWords& blended, float t);
// The newer block with its rotation blended as a rotation and its translation element-wise; a t outside
// 0..1 extrapolates the translation, saturating at the signed 32-bit range.
GteControlBlock blendGteControl(const GteControlBlock& before, const GteControlBlock& after, float t);

} // namespace psx::present
