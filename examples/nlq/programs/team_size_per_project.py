e, p = Employee.ref(), Project.ref()
result = where(e.works_on(p)).select(p.name, count(e).per(p).alias("team_size")).to_dict()
