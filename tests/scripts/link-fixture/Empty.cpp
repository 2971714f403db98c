// The one source of every library of the fixture project.
