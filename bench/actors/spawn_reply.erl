%% Spawn benchmark: 20,000 processes, each sends one message to the main process.
-module(spawn_reply).
-export([main/0]).

main() ->
    Count = 20000,
    Self = self(),
    lists:foreach(fun(_) -> spawn(fun() -> Self ! 1 end) end, lists:seq(1, Count)),
    Total = collect(Count, 0),
    io:format("~p~n", [Total]),
    halt().

collect(0, Total) -> Total;
collect(N, Total) -> receive M -> collect(N - 1, Total + M) end.
