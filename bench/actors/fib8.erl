%% Parallel benchmark: eight processes each compute fib(30) and send it back.
-module(fib8).
-export([main/0]).

main() ->
    Self = self(),
    lists:foreach(fun(_) -> spawn(fun() -> Self ! fib(30) end) end, lists:seq(1, 8)),
    Total = collect(8, 0),
    io:format("~p~n", [Total]),
    halt().

fib(N) when N < 2 -> N;
fib(N) -> fib(N - 1) + fib(N - 2).

collect(0, Total) -> Total;
collect(N, Total) -> receive M -> collect(N - 1, Total + M) end.
