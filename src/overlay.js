// The overlay page: favourite pads over the game.
