// melsa-cli plant new|status|diff|download: a plant of drives (src/plant) from the command line.
// The links of a plant are served in parallel, one process per link (the program's link is one per
// process), the drives of one link one after the other.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "plant/Plant.h"

struct PlantCommandContext {
    std::string self;        // this program, to start one process per link
    std::string journalPath; // --journal, handed on to those processes
    // plant new: the link named by the line options (hasLink false: none given) and --slaves.
    bool hasLink = false;
    plant::PlantLink link;
    std::vector<int> slaves;
    std::function<bool()> interrupted;
    std::function<int()> interruptedExit; // says what was done, closes the port: the exit code
};

// args: what follows "plant". The exit code.
int RunPlantCommand(const std::vector<std::string>& args, const PlantCommandContext& context);
