// The support functions that `macrohost call` can call, each tied to its
// pointer type: the arguments a function takes are parsed from text by their
// types, so that adding a function is one line that names it.
//
// A call is made in two halves.  invoke() makes it and leaves what came back
// in a CallResult, plain data that allocates nothing, so that it can run in
// a sandboxed child; result() turns that into text, in the parent.
#ifndef MACROHOST_CALL_TABLE_H
#define MACROHOST_CALL_TABLE_H

#include "format.h"
#include "parse.h"
#include "plugin.h"
#include "recording_host.h"

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace macrohost {

// What one call gave back, as plain data.
// A text that a support function returned, copied where the parent reads
// it: in the child, copyFrom reads the plug-in's memory (a bad pointer
// faults there); in the parent, whatever the child wrote, value() reads no
// further than the buffer.
struct TextCopy {
    static constexpr std::size_t kMax = MACRO_TRIM_BUFFER_SIZE;
    std::uintptr_t pointer;  // what the function returned
    std::uint32_t length;    // the bytes before the NUL, at most kMax
    std::uint8_t ended;      // a NUL came within kMax bytes
    char text[kMax + 1];

    // The NUL-terminated text at p (not null), at most kMax bytes of it.
    void copyFrom(const char *p);
    std::string value() const { return std::string(text, std::min<std::size_t>(length, kMax)); }
};

// What a call gave, in memory the child and the parent share.
struct CallResult {
    std::int32_t value;        // an int32_t result
    TextCopy text;             // a char * result, and the text behind it
    PenParam pen;              // a record the function changed in place
    BrushParam brush;
};

// One call, its arguments parsed.
struct PreparedCall {
    virtual ~PreparedCall() = default;
    // Makes the call; allocates nothing.
    virtual void invoke(const PluginApi &api, HostTable host, CallResult &out) = 0;
    // Whether the result is a pointer to text, for TextCopy::copyFrom.
    virtual bool returnsText() const = 0;
    // What follows "result: ", or why the result breaks the function's
    // contract (a null or unterminated text): then `bad` is set.
    virtual std::string result(const CallResult &r, bool &bad) const = 0;
};

struct CallableFunction {
    const char *name;
    std::vector<std::string> params; // after the HostTable
    bool takesHost;
    std::size_t textCount; // what the pointer type takes: params.size() must match
    // Parses one text per parameter; throws BadInput.
    std::unique_ptr<PreparedCall> (*prepare)(const std::vector<std::string> &texts,
                                             const std::vector<std::string> &params,
                                             const BlockLookup &blocks);
};

// Every function, in the order of the usage text.
const std::vector<CallableFunction> &callableFunctions();
// The function of that name, or null.
const CallableFunction *findCallable(const std::string &name);
// "DrawLinex GEO1 GEO2 GEO3 GEO4 PEN"
std::string usage(const CallableFunction &f);

namespace detail {

// How each parameter type is read from its text and handed to the function.
template <typename T> struct Arg;

template <> struct Arg<std::int32_t> {
    static constexpr bool fromText = true;
    std::int32_t v = 0;
    void parse(const std::string &t, const std::string &what, const BlockLookup &) { v = parseInt32(t, what); }
    std::int32_t get() { return v; }
};
template <> struct Arg<std::uintptr_t> {
    static constexpr bool fromText = true;
    std::uintptr_t v = 0;
    void parse(const std::string &t, const std::string &what, const BlockLookup &b) { v = parseWord(t, what, b); }
    std::uintptr_t get() { return v; }
};
template <> struct Arg<const char *> {
    static constexpr bool fromText = true;
    std::string v;
    void parse(const std::string &t, const std::string &, const BlockLookup &) { v = t; }
    const char *get() { return v.c_str(); }
};
template <> struct Arg<PenParam> {
    static constexpr bool fromText = true;
    PenParam v{};
    void parse(const std::string &t, const std::string &, const BlockLookup &) { v = parsePen(t); }
    PenParam get() { return v; }
};
template <> struct Arg<BrushParam> {
    static constexpr bool fromText = true;
    BrushParam v{};
    void parse(const std::string &t, const std::string &, const BlockLookup &) { v = parseBrush(t); }
    BrushParam get() { return v; }
};
// A record the function changes in place: the result shows it afterwards.
template <> struct Arg<PenParam *> {
    static constexpr bool fromText = true;
    PenParam v{};
    void parse(const std::string &t, const std::string &, const BlockLookup &) { v = parsePen(t); }
    PenParam *get() { return &v; }
    void save(CallResult &r) const { r.pen = v; }
    std::string after(const CallResult &r) const { return describe(r.pen); }
};
template <> struct Arg<BrushParam *> {
    static constexpr bool fromText = true;
    BrushParam v{};
    void parse(const std::string &t, const std::string &, const BlockLookup &) { v = parseBrush(t); }
    BrushParam *get() { return &v; }
    void save(CallResult &r) const { r.brush = v; }
    std::string after(const CallResult &r) const { return describe(r.brush); }
};
template <> struct Arg<HostTable> {
    static constexpr bool fromText = false;
    HostTable v{};
    HostTable get() { return v; }
};

enum class Show { Decimal, Colour };

// What an argument leaves in the result, and how it shows there: only the
// records changed in place have anything.
template <typename T> void saveArg(const T &, CallResult &) {}
inline void saveArg(const Arg<PenParam *> &a, CallResult &r) { a.save(r); }
inline void saveArg(const Arg<BrushParam *> &a, CallResult &r) { a.save(r); }
template <typename T> std::string shownArg(const T &, const CallResult &) { return ""; }
inline std::string shownArg(const Arg<PenParam *> &a, const CallResult &r) { return a.after(r); }
inline std::string shownArg(const Arg<BrushParam *> &a, const CallResult &r) { return a.after(r); }

template <typename R, typename... A> struct Bound : PreparedCall {
    using Slot = R (*PluginApi::*)(A...);
    Slot slot;
    Show show;
    std::tuple<Arg<A>...> args;

    Bound(Slot s, Show sh) : slot(s), show(sh) {}

    void invoke(const PluginApi &api, HostTable host, CallResult &out) override
    {
        std::apply([&](auto &...a) { (setHost(a, host), ...); }, args);
        R (*fn)(A...) = api.*slot;
        if constexpr (std::is_void_v<R>) {
            std::apply([&](auto &...a) { fn(a.get()...); }, args);
            std::apply([&](auto &...a) { (saveArg(a, out), ...); }, args);
        } else if constexpr (std::is_same_v<R, char *>) {
            out.text.pointer = reinterpret_cast<std::uintptr_t>(std::apply([&](auto &...a) { return fn(a.get()...); }, args));
        } else {
            out.value = std::apply([&](auto &...a) { return fn(a.get()...); }, args);
        }
    }

    bool returnsText() const override { return std::is_same_v<R, char *>; }

    std::string result(const CallResult &r, bool &bad) const override
    {
        bad = false;
        if constexpr (std::is_void_v<R>) {
            std::string text;
            std::apply([&](auto &...a) { ((text += shownArg(a, r)), ...); }, args);
            return text;
        } else if constexpr (std::is_same_v<R, char *>) {
            bad = r.text.pointer == 0 || !r.text.ended;
            if (r.text.pointer == 0)
                return "a null pointer, where the text is wanted";
            std::string text = cQuoted(r.text.value());
            if (!r.text.ended)
                return text + "... with no terminator within its " + std::to_string(TextCopy::kMax) + "-byte buffer";
            return text;
        } else {
            return show == Show::Colour ? hexWord(r.value) : std::to_string(r.value);
        }
    }

    template <typename T> static void setHost(T &, HostTable) {}
    static void setHost(Arg<HostTable> &a, HostTable host) { a.v = host; }
};

template <auto Slot, Show show> struct Entry;
template <typename R, typename... A, R (*PluginApi::*Slot)(A...), Show show> struct Entry<Slot, show> {
    static std::unique_ptr<PreparedCall> prepare(const std::vector<std::string> &texts,
                                                 const std::vector<std::string> &params,
                                                 const BlockLookup &blocks)
    {
        auto bound = std::make_unique<Bound<R, A...>>(Slot, show);
        std::size_t i = 0;
        auto one = [&](auto &a) {
            if constexpr (std::decay_t<decltype(a)>::fromText) {
                a.parse(texts[i], params[i], blocks);
                ++i;
            }
        };
        std::apply([&](auto &...a) { (one(a), ...); }, bound->args);
        return bound;
    }
    static constexpr bool takesHost = (std::is_same_v<A, HostTable> || ...);
    static constexpr std::size_t textCount = ((Arg<A>::fromText ? 1 : 0) + ... + 0);
};

} // namespace detail

// The table's one line per function: its name, its slot in PluginApi and the
// names of its parameters after the HostTable.
template <auto Slot, detail::Show show = detail::Show::Decimal>
CallableFunction callable(const char *name, std::vector<std::string> params)
{
    using E = detail::Entry<Slot, show>;
    return {name, std::move(params), E::takesHost, E::textCount, &E::prepare};
}

} // namespace macrohost

#endif
