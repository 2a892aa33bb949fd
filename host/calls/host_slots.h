// The HostTable's slots as the stand-in host sees them, made from the one
// list in macrolib.h: their indices and names, and a routine for every slot
// from one template that hands the routine's arguments, in order, to a Sink.
//
// A Sink is a type with static members:
//   using Call = ...;                          what one call is recorded in
//   static Call begin(int slot);
//   static void put(Call &, std::int32_t);      a 32-bit word
//   static void put(Call &, std::uintptr_t);    a pointer-sized word (points)
//   static void put(Call &, PenParam);
//   static void put(Call &, BrushParam);
//   static void put(Call &, std::int32_t *);    GetColorDepth's depth pointer
//   static std::int32_t finish(Call &);         the routine's result
#ifndef MACROHOST_HOST_SLOTS_H
#define MACROHOST_HOST_SLOTS_H

#include "macrolib.h"

#include <cstdint>
#include <type_traits>

namespace macrohost {

enum Slot : int {
#define MACROHOST_SLOT_ENUM(index, name, type) k##name = index,
    MACROLIB_HOST_SLOTS(MACROHOST_SLOT_ENUM)
#undef MACROHOST_SLOT_ENUM
    kSlotCount = MACROLIB_HOST_SLOT_COUNT,
};

// "ReadLocal", "GetColorDepth", ...; "unknown" outside 0 to 11.
const char *slotName(int slot);

// What a slot's routine is handed, from its type: how many words (32-bit
// and pointer-sized), whether a pen, a brush, and the depth's pointer.
struct SlotShape {
    int words;
    bool pen, brush, depth;
};

namespace detail {
template <typename Fn> struct ShapeOf;
template <typename R, typename... A> struct ShapeOf<R (*)(A...)> {
    static constexpr SlotShape value = {
        (0 + ... + int(std::is_same_v<A, std::int32_t> || std::is_same_v<A, std::uintptr_t>)),
        (false || ... || std::is_same_v<A, PenParam>), (false || ... || std::is_same_v<A, BrushParam>),
        (false || ... || std::is_same_v<A, std::int32_t *>)};
};
} // namespace detail

// The shape of slot 0 to 11.
constexpr SlotShape slotShape(int slot)
{
    constexpr SlotShape shapes[] = {
#define MACROHOST_SLOT_SHAPE(index, name, type) detail::ShapeOf<type>::value,
        MACROLIB_HOST_SLOTS(MACROHOST_SLOT_SHAPE)
#undef MACROHOST_SLOT_SHAPE
    };
    return shapes[slot];
}

namespace detail {

template <typename Sink, int SlotIndex, typename Fn> struct SlotRoutine;
template <typename Sink, int SlotIndex, typename R, typename... A>
struct SlotRoutine<Sink, SlotIndex, R (*)(A...)> {
    static R call(A... a)
    {
        typename Sink::Call c = Sink::begin(SlotIndex);
        (Sink::put(c, a), ...);
        if constexpr (std::is_void_v<R>)
            Sink::finish(c);
        else
            return Sink::finish(c);
    }
};

} // namespace detail

// A table whose every slot hands its call to Sink.
template <typename Sink> HostTable hostTableOf()
{
    HostTable t;
#define MACROHOST_SLOT_ROUTINE(index, name, type) t.name = &detail::SlotRoutine<Sink, index, type>::call;
    MACROLIB_HOST_SLOTS(MACROHOST_SLOT_ROUTINE)
#undef MACROHOST_SLOT_ROUTINE
    return t;
}

} // namespace macrohost

#endif
