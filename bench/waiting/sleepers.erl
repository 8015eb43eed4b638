%% Timers: 10,000 processes each sleep one second, then reply to the main process.
-module(sleepers).
-export([main/0]).

main() ->
    Count = 10000,
    Self = self(),
    lists:foreach(fun(_) -> spawn(fun() -> timer:sleep(1000), Self ! 1 end) end, lists:seq(1, Count)),
    io:format("~p~n", [collect(Count, 0)]),
    halt().

collect(0, Total) -> Total;
collect(N, Total) -> receive M -> collect(N - 1, Total + M) end.
