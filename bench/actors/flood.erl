%% Flood benchmark: one producer sends 1,000,000 messages to one consumer,
%% which adds them up and sends the sum back.
-module(flood).
-export([main/0]).

main() ->
    Count = 1000000,
    Self = self(),
    C = spawn(fun() -> consume(Self, Count, 0) end),
    produce(C, Count),
    receive Total -> io:format("~p~n", [Total]) end,
    halt().

produce(_, 0) -> ok;
produce(C, N) -> C ! 1, produce(C, N - 1).

consume(Parent, 0, Total) -> Parent ! Total;
consume(Parent, N, Total) -> receive M -> consume(Parent, N - 1, Total + M) end.
