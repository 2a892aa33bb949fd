/*
 * Turns a drawing script into calls that are ready to run, without making any of them. Each line
 * is cut at its comment, split into words, matched to a function and prepared; the first bad line
 * ends the whole parse with BadInput. The caller gets the full list or nothing.
 */
#include "draw_script.h"

#include <cstring>
#include <sstream>

namespace macrohost {

std::vector<ScriptLine> parseDrawScript(const std::string &name, std::istream &in, const BlockLookup &blocks,
                                        const PointsCheck &pointsReadable)
{
    std::vector<ScriptLine> lines;
    std::string text;
    for (int number = 1; std::getline(in, text); ++number) {
        // The cut falls at the first '#', even inside a word, so "5#6" leaves "5". Blank and
        // comment-only lines are skipped below but still counted, which keeps reported numbers
        // equal to the file's.
        std::string::size_type hash = text.find('#');
        if (hash != std::string::npos)
            text.erase(hash);
        std::istringstream words(text);
        std::vector<std::string> w;
        for (std::string word; words >> word;)
            w.push_back(word);
        if (w.empty())
            continue;
        std::string where = name + " line " + std::to_string(number) + ": ";
        const CallableFunction *fn = findCallable(w[0]);
        if (fn == nullptr)
            throw BadInput(where + "unknown function '" + w[0] + "'");
        if (std::strncmp(fn->name, "Draw", 4) != 0)
            throw BadInput(where + w[0] + " does not draw: a script holds the Draw...x functions");
        std::vector<std::string> args(w.begin() + 1, w.end());
        if (args.size() != fn->params.size())
            throw BadInput(where + w[0] + " takes " + std::to_string(fn->params.size()) + " argument(s), " +
                           std::to_string(args.size()) + " given: " + usage(*fn));
        // Errors raised in here lack the script's name and line, so the catch adds them; the
        // checks above add their own and stay outside.
        try {
            lines.push_back({number, fn, fn->prepare(args, fn->params, blocks)});
            // The host reads the polygon's points (at least one) from a block.
            if (std::strcmp(fn->name, "DrawPolygx") == 0 &&
                !pointsReadable(parseWord(args[0], "POINTS", blocks), parseInt32(args[1], "COUNT")))
                throw BadInput("DrawPolygx's points " + args[0] + " are not " + args[1] +
                               " x,y pairs in a --mem block: give them with --mem NAME=u32:X,Y,...");
        } catch (const BadInput &e) {
            throw BadInput(where + e.what());
        }
    }
    // getline also ends the loop on a read error, which must not pass for a short script.
    if (in.bad())
        throw BadInput("cannot read " + name);
    return lines;
}

} // namespace macrohost
