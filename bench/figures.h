// Figures of the benchmarks: the rounds of one figure and the line that
// prints it, "NAME: VALUE (goal OP LIMIT)" with the median round and the
// spread of the rounds beside it.
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace pelmo::bench {

struct Rounds {
    std::vector<double> values;
    double Median() const {
        std::vector<double> v = values;
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    }
    double Low() const { return *std::min_element(values.begin(), values.end()); }
    double High() const { return *std::max_element(values.begin(), values.end()); }
};

// `goal` is "goal >= 0.9" or "info"; `beside` is printed after the spread.
inline void PrintFigure(const std::string& name, const Rounds& r, const char* goal,
                        const std::string& beside = {}) {
    std::printf("%s: %.2f (%s) rounds %zu, spread %.2f..%.2f%s\n", name.c_str(), r.Median(), goal,
                r.values.size(), r.Low(), r.High(), beside.c_str());
}

}  // namespace pelmo::bench
