"""A tool-using agent: the LLM looks things up, one command per turn, then answers.

Where the one-shot pipeline asks once for code and retries on errors, the agent
runs a bounded dialogue. On every turn the LLM writes one command (SCHEMA,
SKILLS, READ, DESCRIBE, SAMPLE, TRY or ANSWER); the agent carries it out against
an `AgentSession` and appends the command and its observation to a transcript
that is sent back whole. An ANSWER whose code runs ends the dialogue; when the
step budget is spent the agent gives up with `AgentError`. TRY and ANSWER run
through the same sandbox as the pipeline.

>>> session = AgentSession(model)  # doctest: +SKIP
>>> answer_question_agentic("How many people?", my_llm, session).result
[{'count': 3}]
"""

from __future__ import annotations

import difflib
import os
import re
from collections.abc import Callable
from dataclasses import dataclass, field
from typing import Any

from korvo_duckdb.compiler.whole_entities import declared_columns
from korvo_duckdb.nlq.error_translation import translate_error
from korvo_duckdb.nlq.sandbox import execute_korvo_code
from korvo_duckdb.nlq.schema import serialize_model_schema
from korvo_duckdb.sql_text import quote_identifier

__all__ = ["AgentSession", "AgentResult", "AgentError", "answer_question_agentic"]

_PREFERRED_SKILL = "drev-korvo-querying"
SKILLS_DIR_ENV = "DREV_SKILLS_DIR"
_SKILL_FILE = "SKILL.md"
_SEARCH_LEVELS = 6


def _command_line(syntax: str, description: str) -> str:
    return "  " + syntax.ljust(26) + description + "\n"


_PROTOCOL = (
    "You answer questions by issuing one command per turn and reading the result.\n"
    "\n"
    "Commands:\n"
    + _command_line("SCHEMA", "the full schema, every concept and property")
    + _command_line("SKILLS", "list the reference documents available")
    + _command_line("READ <skill-name>", "read one, e.g. READ drev-korvo-querying")
    + _command_line("DESCRIBE <Concept>", "the real properties of one concept in this model")
    + _command_line("SAMPLE <Concept> [n]", "a few real rows, to see actual values")
    + _command_line("TRY <code>", "run candidate Korvo and see rows or the error")
    + _command_line("ANSWER <code>", "finish: this code is the answer")
    + "\n"
    "Write the command on its own line, first thing, with nothing before it. Code for\n"
    "TRY and ANSWER follows on the lines after the command word.\n"
    "\n"
    "Look things up rather than guessing. A property you have not seen in DESCRIBE\n"
    "output probably does not exist. When you are confident, ANSWER.\n"
)

_DIRECTIVE_RE = re.compile(
    r"^\s*(SCHEMA|SKILLS|READ|DESCRIBE|SAMPLE|TRY|ANSWER)\b[ \t]*(.*)$", re.MULTILINE
)
_FENCE_RE = re.compile(r"```(?:python)?\s*\n(.*?)```", re.DOTALL)
_LOOKUPS = frozenset({"SCHEMA", "SKILLS", "READ", "DESCRIBE", "SAMPLE"})
_SEPARATOR = "\n\n---\n\n"
_NO_COMMAND = (
    "No command found. Reply with one of SCHEMA, SKILLS, READ, DESCRIBE, SAMPLE, TRY or "
    "ANSWER on its own line."
)
_ENOUGH = (
    " You have enough to answer: write ANSWER followed by Korvo that binds `result` and "
    "ends in .to_dict()."
)
_NO_SKILLS_DIR = "(no skills directory available on this installation)"


def find_skills_dir(start: str | None = None) -> str | None:
    """The directory of skill documents: `DREV_SKILLS_DIR` when it names a directory,
    else the first "skills" directory at or above `start` (this module's file by
    default), looking at most six levels up."""
    named = os.environ.get(SKILLS_DIR_ENV)
    if named and os.path.isdir(named):
        return named
    current = os.path.dirname(os.path.abspath(start or __file__))
    for _ in range(_SEARCH_LEVELS):
        candidate = os.path.join(current, "skills")
        if os.path.isdir(candidate):
            return candidate
        parent = os.path.dirname(current)
        if parent == current:
            break
        current = parent
    return None


def _concept_index(model: Any) -> dict:
    return getattr(model, "concept_index", None) or {}


class AgentSession:
    """One model, its graphs and skill documents, held across agent questions."""

    def __init__(self, model: Any, graphs: dict | None = None, skills_dir: str | None = None):
        self.model = model
        self.graphs = graphs
        self.skills_dir = skills_dir if skills_dir is not None else find_skills_dir()
        self._schema_text: str | None = None
        self._skills: dict[str, str] = {}

    @property
    def schema_text(self) -> str:
        """The model's schema text, rendered once until `refresh`."""
        if self._schema_text is None:
            self._schema_text = serialize_model_schema(self.model, graphs=self.graphs)
        return self._schema_text

    def refresh(self) -> None:
        """Forget the schema text, for a model that gained concepts since."""
        self._schema_text = None

    def concept_digest(self) -> str:
        """The names of the model's concepts, the opening of every conversation."""
        names = ", ".join(sorted(_concept_index(self.model)))
        return "Concepts in this model (use DESCRIBE for one's properties):\n" + names

    def list_skills(self) -> list[str]:
        """The names of the skill documents, sorted."""
        if not self.skills_dir:
            return []
        return sorted(
            name
            for name in os.listdir(self.skills_dir)
            if os.path.isfile(os.path.join(self.skills_dir, name, _SKILL_FILE))
        )

    def read_skill(self, name: str) -> str:
        """The body of the first skill whose name contains `name`, or a sentence saying
        why there is none. Only folder names from the listing are ever opened."""
        if not self.skills_dir:
            return _NO_SKILLS_DIR
        if name in self._skills:
            return self._skills[name]
        available = self.list_skills()
        match = next((s for s in available if s == name or s == "drev-" + name or name in s), None)
        if match is None:
            return f"no such skill {name!r}. Available: " + ", ".join(available)
        with open(os.path.join(self.skills_dir, match, _SKILL_FILE), encoding="utf-8") as handle:
            body = handle.read()
        self._skills[match] = body
        return body

    def describe_concept(self, name: str) -> str:
        """The members of one concept, found by exact, case-blind or close name."""
        index = _concept_index(self.model)
        if name not in index:
            wanted = name.lower()
            found = [key for key in index if key.lower() == wanted]
            if not found:
                found = difflib.get_close_matches(name, list(index), n=1, cutoff=0.6)
            if not found:
                return f"no concept named {name!r}. This model has: " + ", ".join(sorted(index))
            name = found[0]
        members = getattr(index[name], "properties", None) or {}
        return "\n".join([f"Concept {name}", *(f"    {name}.{key}" for key in members)])

    def sample_rows(self, name: str, limit: int = 3) -> str:
        """A few real rows of a concept's table, each value cut to 28 characters: its
        declared members' columns only, never one the schema does not show."""
        index = _concept_index(self.model)
        if name not in index:
            return f"no concept named {name!r}"
        table = getattr(index[name], "table_name", None) or name.lower()
        count = min(max(int(limit), 1), 10)
        members = declared_columns(index[name], self.model)
        if members is None:
            return f"could not read {table}: its table was not found"
        # A concept with no member stored in its table still tells whether it has rows.
        listed = ", ".join(quote_identifier(column) for _member, column in members) or "1"
        try:
            cursor = self.model.con.execute(
                f"SELECT {listed} FROM {quote_identifier(table)} LIMIT {count}"
            )
            columns = [entry[0] for entry in cursor.description]
            rows = cursor.fetchall()
        except Exception as err:  # noqa: BLE001 - the LLM reads the failure as text
            first_line = str(err).split("\n", 1)[0][:160]
            return f"could not read {table}: {first_line}"
        if not rows:
            return f"{table} is empty"
        if not members:
            return f"{table} has rows, and no declared member stored in it to show"
        lines = [" | ".join(str(c) for c in columns)]
        for row in rows:
            lines.append(" | ".join("NULL" if v is None else str(v)[:28] for v in row))
        return "\n".join(lines)

    def run(self, code: str, timeout_seconds: float | None = None) -> Any:
        """Run candidate code in the sandbox against the session's model."""
        options: dict[str, Any] = {}
        if timeout_seconds is not None:
            options["timeout_seconds"] = timeout_seconds
        return execute_korvo_code(self.model, code, graphs=self.graphs, **options)


@dataclass
class AgentResult:
    """An answer of the agent: the code of the ANSWER that ran and its result."""

    question: str
    code: str
    result: Any
    steps: int
    trace: list = field(default_factory=list)
    skills_read: list = field(default_factory=list)


class AgentError(Exception):
    """No step produced an executable answer within the budget."""

    def __init__(self, message: str, last_code: str = "", last_error: str = "", steps: int = 0):
        super().__init__(message)
        self.last_code = last_code
        self.last_error = last_error
        self.steps = steps


def _parse(text: str) -> tuple[str | None, str, str]:
    """(verb, argument, body) of the first directive of a reply; (None, "", "") without."""
    match = _DIRECTIVE_RE.search(text)
    if match is None:
        return None, "", ""
    body = text[match.end() :]
    fenced = _FENCE_RE.search(body)
    if fenced is not None:
        body = fenced.group(1)
    return match.group(1), match.group(2).strip(), body.strip()


def _row_count(value: Any) -> int:
    return len(value) if isinstance(value, list) else 1


class _Dialogue:
    """The state of one agent call."""

    def __init__(self, question: str, session: AgentSession, seed_skill: str | None) -> None:
        self.session = session
        self.transcript = [_PROTOCOL]
        if seed_skill:
            self.transcript.append(f"Reference available: READ {seed_skill}")
        self.transcript += [session.concept_digest(), f"Question: {question}"]
        self.seen: dict[str, str] = {}
        self.repeats = 0
        self.trace: list[dict] = []
        self.skills_read = [seed_skill] if seed_skill and session.skills_dir else []
        self.last_code = ""
        self.last_error = ""

    def note(self, step: int, command: str | None, observation: str, code: str | None = None):
        entry: dict[str, Any] = {"step": step, "command": command}
        if code is not None:
            entry["code"] = code
        entry["observation"] = observation
        self.trace.append(entry)

    def lookup(self, verb: str, argument: str) -> str:
        session = self.session
        if verb == "SCHEMA":
            return session.schema_text
        if verb == "SKILLS":
            return ", ".join(session.list_skills()) or "(none available here)"
        if verb == "READ":
            if argument and argument in _concept_index(session.model):
                return (
                    f"{argument} is a concept, not a skill -- describing it:\n\n"
                    + session.describe_concept(argument)
                )
            body = session.read_skill(argument)
            if argument and session.skills_dir:
                self.skills_read.append(argument)
            return body
        if verb == "DESCRIBE":
            return session.describe_concept(argument)
        words = argument.split()
        name = words[0] if words else ""
        limit = int(words[1]) if len(words) > 1 and words[1].isdigit() else 3
        return session.sample_rows(name, limit)


def answer_question_agentic(
    question: str,
    generate_fn: Callable[[str], str],
    session: AgentSession,
    max_steps: int = 8,
    observation_limit: int = 4000,
    seed_skill: str | None = _PREFERRED_SKILL,
) -> AgentResult:
    """Answer `question` by a dialogue of at most `max_steps` commands."""
    dialogue = _Dialogue(question, session, seed_skill)
    for step in range(max_steps):
        reply = generate_fn(_SEPARATOR.join(dialogue.transcript))
        verb, argument, body = _parse(reply)
        if verb is None:
            dialogue.note(step, None, _NO_COMMAND)
            dialogue.transcript.append(reply.strip()[:400] + "\n\n" + _NO_COMMAND)
            continue
        key = f"{verb} {argument}".strip()
        if verb in _LOOKUPS and key in dialogue.seen:
            dialogue.repeats += 1
            message = (
                f"You already ran `{key}`. It said:\n\n{dialogue.seen[key]}\n\n"
                "Issue a *different* command."
            )
            if dialogue.repeats >= 2:
                message += _ENOUGH
            dialogue.note(step, key, "(repeat)")
            dialogue.transcript.append(message)
            continue
        if verb in ("TRY", "ANSWER"):
            code = body or argument
            if not code.strip():
                observation = (
                    f"{verb} needs the Korvo on the lines after it. Write the command, then "
                    "the code, ending in `result = <query>.to_dict()`."
                )
                dialogue.note(step, verb, observation)
                dialogue.transcript.append(f"{verb}\n\n{observation}")
                continue
            dialogue.last_code = code
            try:
                value = session.run(code)
            except Exception as err:  # noqa: BLE001 - a failed run is an observation
                dialogue.last_error = translate_error(err, session.model)
                observation = "That failed: " + dialogue.last_error
                dialogue.note(step, verb, observation, code)
                dialogue.transcript.append(f"{verb}\n{code}\n\n{observation}")
                continue
            count = _row_count(value)
            dialogue.note(step, verb, f"{count} row(s)", code)
            if verb == "ANSWER":
                return AgentResult(
                    question, code, value, step + 1, dialogue.trace, dialogue.skills_read
                )
            dialogue.transcript.append(
                f"TRY\n{code}\n\nThat ran and returned {count} row(s). Re-issue it as ANSWER "
                "if it answers the question."
            )
            continue
        observation = dialogue.lookup(verb, argument)[:observation_limit]
        dialogue.seen[key] = observation
        dialogue.note(step, key, observation)
        dialogue.transcript.append(f"{key}\n\n{observation}")
    raise AgentError(
        f"no answer after {max_steps} steps",
        last_code=dialogue.last_code,
        last_error=dialogue.last_error,
        steps=max_steps,
    )
