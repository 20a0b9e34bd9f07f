// Where the program and the tool keep their files.
//
// A copy that can write its own folder (a build folder, an unpacked copy, the program on
// Windows) keeps everything beside the executable: Melsa.ini, log/, the help documents and the
// update library. An installed copy (its folder not writable by the user, or lying in an install
// tree: <prefix>/bin beside <prefix>/share/melsa) keeps the user's files in the user's folders
// and reads its own files from the prefix:
//   settings         <config>/Tavro/Melsa/Melsa.ini  (QStandardPaths::AppConfigLocation of the
//                    program: ~/.config/Tavro/Melsa on Linux)
//   crash dumps      <state>/Tavro/Melsa/log          ($XDG_STATE_HOME, else ~/.local/state)
//   help documents   <prefix>/share/melsa
//   update library   <prefix>/lib/melsa
//   journal          <data>/Tavro/Melsa/journal.sqlite (QStandardPaths::AppDataLocation of the
//                    program: ~/.local/share/Tavro/Melsa on Linux)
// Where an installed copy's own folder does not exist (a flat copy under a read-only folder),
// help documents and the update library are taken from beside the executable.
#pragma once

#include <string>

struct AppFolders {
    bool installed = false;    // the user's folders are used
    std::string settings;      // the folder of Melsa.ini
    std::string crashDumps;    // the folder the crash dumps go to (".../log")
    std::string helpDocuments; // the folder of ZAVU001.pdf and HelpWord.pdf
    std::string updateLibrary; // the folder of MTVersion.so / MTVersion.dll
    std::string journal;       // the folder of the commissioning journal (journal.sqlite)
};

// The folders for an executable lying in exeDirectory. Reads the environment (HOME, the XDG
// folders) through QStandardPaths; creates nothing.
AppFolders ResolveAppFolders(const std::string& exeDirectory);

// The folders of the running executable, resolved once. With the logging rule
// "melsa.paths.info=true" (QT_LOGGING_RULES) they are written to the log when resolved.
const AppFolders& AppFoldersOfThisProgram();

// Creates the settings folder of the running executable when it is missing (an installed copy's
// first start), so that what the program saves has a place. The program calls it at start; the
// tool only reads the settings and does not.
void CreateSettingsFolder();
