#pragma once

namespace hvx::directoryd {

// hvx-directoryd's main: serves until SIGTERM (exit 0), or runs one admin command.
int runDirectoryd(int argc, char** argv);

}  // namespace hvx::directoryd
