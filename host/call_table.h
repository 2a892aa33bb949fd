// The support functions that `macrohost call` can call, each tied to its
// pointer type: the arguments a function takes are parsed from text by their
// types, so that adding a function is one line that names it.
#ifndef MACROHOST_CALL_TABLE_H
#define MACROHOST_CALL_TABLE_H

#include "parse.h"
#include "plugin.h"
#include "recording_host.h"

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

namespace macrohost {

// "\"text\"", with quotes, backslashes and control bytes escaped.
std::string quoted(const char *text);

// One call, its arguments parsed: call() runs it and gives what follows
// "result: ".
struct PreparedCall {
    virtual ~PreparedCall() = default;
    virtual std::string call(const PluginApi &api, HostTable host) = 0;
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
    std::string after() const { return ""; }
};
template <> struct Arg<std::uintptr_t> {
    static constexpr bool fromText = true;
    std::uintptr_t v = 0;
    void parse(const std::string &t, const std::string &what, const BlockLookup &b) { v = parseWord(t, what, b); }
    std::uintptr_t get() { return v; }
    std::string after() const { return ""; }
};
template <> struct Arg<const char *> {
    static constexpr bool fromText = true;
    std::string v;
    void parse(const std::string &t, const std::string &, const BlockLookup &) { v = t; }
    const char *get() { return v.c_str(); }
    std::string after() const { return ""; }
};
template <> struct Arg<PenParam> {
    static constexpr bool fromText = true;
    PenParam v{};
    void parse(const std::string &t, const std::string &, const BlockLookup &) { v = parsePen(t); }
    PenParam get() { return v; }
    std::string after() const { return ""; }
};
template <> struct Arg<BrushParam> {
    static constexpr bool fromText = true;
    BrushParam v{};
    void parse(const std::string &t, const std::string &, const BlockLookup &) { v = parseBrush(t); }
    BrushParam get() { return v; }
    std::string after() const { return ""; }
};
// A record the function changes in place: the result shows it afterwards.
template <> struct Arg<PenParam *> {
    static constexpr bool fromText = true;
    PenParam v{};
    void parse(const std::string &t, const std::string &, const BlockLookup &) { v = parsePen(t); }
    PenParam *get() { return &v; }
    std::string after() const { return describe(v); }
};
template <> struct Arg<BrushParam *> {
    static constexpr bool fromText = true;
    BrushParam v{};
    void parse(const std::string &t, const std::string &, const BlockLookup &) { v = parseBrush(t); }
    BrushParam *get() { return &v; }
    std::string after() const { return describe(v); }
};
template <> struct Arg<HostTable> {
    static constexpr bool fromText = false;
    HostTable v{};
    HostTable get() { return v; }
    std::string after() const { return ""; }
};

enum class Show { Decimal, Colour };

template <typename R, typename... A> struct Bound : PreparedCall {
    using Slot = R (*PluginApi::*)(A...);
    Slot slot;
    Show show;
    std::tuple<Arg<A>...> args;

    Bound(Slot s, Show sh) : slot(s), show(sh) {}

    std::string call(const PluginApi &api, HostTable host) override
    {
        std::apply([&](auto &...a) { (setHost(a, host), ...); }, args);
        R (*fn)(A...) = api.*slot;
        if constexpr (std::is_void_v<R>) {
            std::apply([&](auto &...a) { fn(a.get()...); }, args);
            std::string text;
            std::apply([&](auto &...a) { ((text += a.after()), ...); }, args);
            return text;
        } else {
            R r = std::apply([&](auto &...a) { return fn(a.get()...); }, args);
            if constexpr (std::is_same_v<R, char *>)
                return quoted(r);
            else
                return show == Show::Colour ? hexWord(r) : std::to_string(r);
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
