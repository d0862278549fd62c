// The read plan of a polling round: one row per reply.
#pragma once

namespace quelvar_plan {

struct Step {
    int step;        // step_ when the reply arrives
    int start;       // first register in the reply
    int count;       // registers in the reply
    int nextStep;    // step_ after it; 0 ends the round
    int nextStart;   // the request that follows
    int nextCount;
};

constexpr int kFirstStep = 11;
constexpr int kLastStep = 20;

constexpr Step kPlan[] = {
    {11, 0, 1, 12, 1, 1},
    {12, 1, 1, 13, 2, 2},
    {13, 2, 2, 14, 4, 4},
    {14, 4, 4, 15, 8, 2},
    {15, 8, 2, 16, 10, 2},
    {16, 10, 2, 17, 12, 1},
    {17, 12, 1, 18, 13, 1},
    {18, 13, 1, 19, 14, 1},
    {19, 14, 1, 20, 15, 4},
    {20, 15, 4, 0, 0, 0},
};

}  // namespace quelvar_plan
