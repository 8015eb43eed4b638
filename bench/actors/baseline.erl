%% Baseline for the memory measurement: the runtime with no spawned process.
-module(baseline).
-export([main/0]).

main() ->
    io:format("0~n"),
    halt().
